// Dates, day before month: «3 de mayo de 2024», «3 de mayo», «1.º de mayo», «03/05/2024»,
// «3-5-2024», «03.05.2024», «2024-05-03» → «tres de mayo de dos mil veinticuatro».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

// Most pieces write the day as a number field in front of the date group, so the day is spoken by
// the «day» or «first day» number reading and the matching tail adds month and year. The ISO and
// month-first pieces have no such number field, and their whole date is read by `verbalize`.
ClassGrammar date(const GeneratorContext& context) {
    using numbers::Padding;
    // Both tables yield the month's spoken name, the first from a written name and the second from
    // a number without a leading zero, so the month field can later be copied out unchanged.
    const Fst monthName = context.table("month_names.tsv");
    const Fst months = context.table("months.tsv");
    const Fst space = chars::dropSpaces();
    // Four digits starting with 1 or 2, so years from 1000 to 2999.
    const Fst year = tags::field("year", kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3));
    // The projection keeps the digits as written, «03» as well as «3»; the «day» number reading
    // accepts both and says «tres».
    const Fst dayDigits = kit::projectInput(numbers::numberRange(1, 31, Padding::optional));
    const Fst of = space + kit::remove(kit::accep("de")) + space;
    // «de 2024», «del 2024».
    const Fst ofYear = space + kit::remove(kit::accep("de") | kit::accep("del")) + space + year;

    const Fst day = classes::numberField(dayDigits);
    const Fst named = day + of + tags::group("date", tags::field("month", monthName) + kit::optional(ofYear));
    // «1.º de mayo» is the first of May.
    const Fst firstNamed = classes::numberField(kit::accep("1")) + kit::remove(kit::accep(".º") | kit::accep("º")) + of +
                           tags::group("date", tags::fixedField("ordinal", "true") + tags::field("month", monthName) +
                                                   kit::optional(ofYear));
    // With slashes a year of two digits is read «del»: «1/1/30» uno de enero del treinta.
    const Fst shortYear = tags::field("short_year", kit::repeat(chars::digit(), 2, 2));
    // The same separator must stand in both places, so «3/5-2024» is no date, and a year is
    // required, so «3/5» alone does not match here. The month passes through the range first,
    // which turns «05» into «5» before the table gives «mayo».
    const auto numeric = [&](const char* separator) {
        const Fst mark = kit::remove(separator);
        return day + mark +
               tags::group("date", tags::field("month", kit::compose(numbers::numberRange(1, 12, Padding::optional), months)) +
                                       mark + (std::string_view(separator) == "/" ? year | shortYear : year));
    };
    // The date group of the last two forms starts without a number field in front of it.
    const Fst piece = tags::token(kit::unionOf({named, firstNamed, numeric("/"), numeric("-"), numeric("."),
                                                tags::group("date", classes::isoDateFields(context, kit::accep("")) |
                                                                        classes::monthFirstDateFields(context, kit::accep("")))}));

    // The field already holds the name of the month, so its text is copied up to the closing
    // quote.
    const Fst readMonth = kit::insert(" de ") + tags::readField("month", kit::plus(kit::charsExcept("\"")));
    // A short year with a leading zero is read digit by digit, «05» as «cero cinco», while «30» is
    // read as the number «treinta». The two patterns split on the first digit, so no year has both
    // readings.
    const Fst readShortYear = kit::insert(" del ") + tags::readField("short_year", kit::compose(kit::accep("0") + chars::digit(), digitWords()) |
                                                                                    kit::compose(chars::nonZeroDigit() + chars::digit(), numberWords()));
    // A date holds either a full year or a short one, and the field name decides between «de» and
    // «del».
    const Fst readYear = (kit::insert(" de ") + classes::readEraAndYear("menos", numberWords(), numberWords())) | readShortYear;
    // The driver hands the fields of «2024-05-03» over in this order too; «11/22/1999» writes
    // the day first.
    const Fst readDay = tags::readField("day", smallNumberWords(31));
    // The words come out in the order of the fields, since each reader consumes its field where it
    // stands: day, month, then the year if there is one.
    const Fst verbalize = tags::readGroup("date", readDay + readMonth + kit::optional(readYear));
    // The tail names are keys of numberReadings(). «first day» reads the ordinal mark that
    // `firstNamed` writes, and its number reading accepts just «1» and says «primero»; the plain
    // «day» tail has no place for that mark, so «1.º de mayo» cannot fall back to «uno de mayo».
    return {{piece},
            verbalize,
            {},
            {{"day", tags::readGroup("date", readMonth + kit::optional(readYear))},
             {"first day", tags::readGroup("date", tags::readFixedField("ordinal", "true") + readMonth + kit::optional(readYear))}}};
}

}  // namespace textnorm::grammars::es

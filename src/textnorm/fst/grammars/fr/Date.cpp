// Dates: «3 mai 2024», «1er janvier», «03/05/2024», «03.05.2024», «3/5/24», «2024-05-03» →
// «trois mai deux mille vingt-quatre», «premier janvier»: numeric dates are day, month, year.
// Years read as numbers («mille neuf cent quatre-vingt-quatre»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar date(const GeneratorContext& context) {
    using numbers::Padding;
    const Fst monthName = context.table("month_names.tsv");
    const Fst months = context.table("months.tsv");
    const Fst space = chars::dropSpaces();
    const Fst fourDigitYear = kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3);
    const Fst longYear = tags::field("year", fourDigitYear);
    const Fst shortYear = tags::field("year", kit::repeat(chars::digit(), 2, 2));

    const Fst first = kit::accep("1") + kit::remove(kit::accep("er") | kit::accep("ᵉʳ"));
    const Fst dayDigits = kit::projectInput(numbers::numberRange(1, 31, Padding::optional));
    const Fst named = classes::numberField(first | dayDigits) + space +
                      tags::group("date", tags::field("month", monthName) + kit::optional(space + longYear));

    const Fst month = tags::field("month", kit::compose(numbers::numberRange(1, 12, Padding::optional), months));
    // With points or hyphens a year of two digits only after a day and a month of two digits
    // each: «03.05.24», while «2.6.21» is a version.
    const Fst twoDigits = kit::repeat(chars::digit(), 2, 2);
    const auto numeric = [&](const char* separator) {
        const Fst mark = kit::remove(separator);
        const Fst full = classes::numberField(dayDigits) + mark + tags::group("date", month + mark + (longYear | shortYear));
        if (std::string_view(separator) == "/") return full;
        const Fst padded = twoDigits + kit::accep(separator) + twoDigits + kit::accep(separator) + twoDigits;
        return kit::compose(padded, full) | (classes::numberField(dayDigits) + mark + tags::group("date", month + mark + longYear));
    };
    const Fst piece = tags::token(kit::unionOf({named, numeric("/"), numeric("."), numeric("-"),
                                                tags::group("date", classes::isoDateFields(context, kit::accep("")) |
                                                                        classes::monthFirstDateFields(context, kit::accep("")))}));

    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst dayWords = kit::cross("1", "premier") | kit::compose(kit::difference(numbers::integerDigits(2), kit::accep("1")), numberWords());
    const Fst readMonth = tags::readField("month", text);
    const Fst readYear = classes::readEraAndYear("moins", numberWords() | kit::compose(kit::accep("0") + chars::digit(), digitWords()),
                                                 numberWords());
    const Fst rest = kit::insert(" ") + readMonth + kit::optional(kit::insert(" ") + readYear);
    // ISO dates write the year first; the driver hands the fields on in the reader's order.
    const Fst verbalize = tags::readGroup("date", tags::readField("day", dayWords) + rest);
    return {{piece}, verbalize, {}, {{"day", tags::readGroup("date", rest)}}};
}

}  // namespace textnorm::grammars::fr

// Dates: «3. Mai 2024», «03.05.2024», «3.5.24», «2024-05-03», «Mai 2024» → «dritter Mai
// zweitausendvierundzwanzig»; after «am», «vom», «den»… the day takes «-en» («am dritten
// Mai»), after «der» «-e». Years from 1100 to 1999 read in hundreds («neunzehnhundertvierund-
// achtzig»), in dates and after «Jahr» or a preposition of time («seit 1984»), unless a noun
// follows the number («vor 1500 Jahren»). Decades and counts with «-er»: «90er», «1990er»,
// «8er-Packs» → «neunziger», «neunzehnhundertneunziger», «achter-Packs».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

using numbers::Padding;

Fst fourDigitYear() { return kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3); }

// The year field: four digits, or two in a numeric date.
Fst yearField(const Fst& written) { return tags::field("year", written); }

}  // namespace

Fst hundredsYear() { return kit::charsOf("1") + kit::charsOf("123456789") + kit::repeat(chars::digit(), 2, 2); }

Fst yearFields() { return classes::numberField(hundredsYear()) + tags::fixedField("year", "true"); }

Fst yearWords() {
    std::vector<kit::MapEntry> hundreds;
    for (int year = 1100; year <= 1999; ++year) {
        const int rest = year % 100;
        hundreds.push_back({std::to_string(year), belowThousand(year / 100, "eins") + "hundert" +
                                                      (rest == 0 ? "" : belowThousand(rest, "eins"))});
    }
    const Fst inHundreds = kit::stringMap(hundreds);
    const Fst asNumber = kit::compose(kit::difference(numbers::integerDigits(4), kit::projectInput(inHundreds)), numberWords());
    const Fst padded = kit::accep("0") + chars::digit();
    return kit::optimize(inHundreds | asNumber | kit::compose(padded, digitWords()));
}

ClassGrammar date(const GeneratorContext& context) {
    const Fst monthName = context.table("month_names.tsv");
    const Fst monthNumber = kit::compose(numbers::numberRange(1, 12, Padding::optional), context.table("months.tsv"));
    const Fst dayDigits = kit::projectInput(numbers::numberRange(1, 31, Padding::optional));
    const Fst month = tags::field("month", monthName);
    const Fst numericMonth = tags::field("month", monthNumber);
    const Fst space = chars::dropSpaces();
    const Fst optionalSpace = chars::dropOptionalSpaces();
    const Fst dot = kit::remove(".");
    const Fst longYear = yearField(fourDigitYear());
    const Fst shortYear = yearField(kit::repeat(chars::digit(), 2, 2));

    // A date that begins with its day: the day is the number field, the rest in the group.
    // With slashes, «22/11/1999», it has its year.
    // The group opens after the mark that follows the day, so that the day's digits take one
    // path with every other number's until then.
    // Without a year its last full stop is followed by white space or ends the text or a clause
    // (where it may end the sentence too); a digit right after it makes a version («3.1.2»).
    const auto withDay = [&](const Fst& ending, bool endingSentence) {
        const Fst ending_ = tags::field("ending", ending);
        const Fst named = ending_ + optionalSpace + month + kit::optional(space + longYear);
        const Fst afterStop = endingSentence ? kit::accep("") : space | kit::weighted(kit::accep(""), 0.6F);
        const Fst numeric = ending_ + optionalSpace + numericMonth + dot + ((optionalSpace + (longYear | shortYear)) | afterStop);
        const Fst slash = kit::remove("/");
        const Fst slashed = ending_ + numericMonth + slash + (longYear | shortYear);
        return tags::token(classes::numberField(dayDigits) + ((dot + tags::group("date", named | numeric)) | (slash + tags::group("date", slashed))));
    };
    const Fst ending = tags::fixedField("ending", "er");
    const Fst monthYear = month + space + longYear;

    // A date whose full stop ends the sentence: «bis zum 24.12. Dann».
    std::vector<Fst> pieces;
    std::vector<Fst> stops;
    for (const bool endingSentence : {false, true}) {
        std::vector<Fst>& into = endingSentence ? stops : pieces;
        into.push_back(withDay(kit::insert("er"), endingSentence) |
                       tags::token(tags::group("date", classes::isoDateFields(context, ending) |
                                                           classes::monthFirstDateFields(context, ending) | monthYear)));
        for (const ArticleEnding& article : articleEndings()) {
            const Fst ending_ = tags::fixedField("ending", article.ending);
            into.push_back(article.article + space +
                           (withDay(kit::insert(article.ending), endingSentence) |
                            tags::token(tags::group("date", classes::isoDateFields(context, ending_) |
                                                                classes::monthFirstDateFields(context, ending_)))));
        }
    }
    for (Fst& stop : stops) stop = classes::endingSentence(stop);

    // A number from 1100 to 1999 written without a group is read as a year, as in speech it
    // mostly is («geboren 1713», «(1985)», «Copyright 1995»; «1200 dpi» zwölfhundert dpi is
    // right too), and so are two of them in a range, «(1749-1832)»; before a noun it is a
    // count, «vor 1500 Jahren», «1984 Menschen».
    const Fst yearToken = tags::token(yearFields());
    pieces.push_back(kit::weighted(yearToken, -0.05F));
    pieces.push_back(
        kit::weighted(tags::token(classes::numberField(hundredsYear())) + space + tags::nameToken(nounWord()), sentence::followingWordWeight));
    // After a copyright sign the year is one even before a name: «(C) 1988 Jef Poskanzer».
    const Fst copyright = tags::nameToken(kit::accep("©")) |
                          (tags::nameToken(kit::accep("(")) + tags::nameToken(kit::charsOf("Cc")) + tags::nameToken(kit::accep(")")));
    pieces.push_back(copyright + space + yearToken);
    const Fst laterYear = tags::token(classes::numberField(kit::accep("20") + kit::repeat(chars::digit(), 2, 2)) +
                                      tags::fixedField("year", "true"));
    const Fst dash = chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–")) + chars::dropOptionalSpaces();
    pieces.push_back(kit::weighted(yearToken + dash + tags::nameToken(kit::insert("bis")) + (yearToken | laterYear), -0.1F));

    // «-er», «-ern», «-ers» after a number: a decade or a count of something, with the rest of
    // a compound it begins («8er-Packs»).
    const Fst suffix = tags::field("suffix", kit::accep("er") + kit::optional(kit::charsOf("ns")) +
                                                 kit::optional(kit::accep("-") + chars::word()));
    pieces.push_back(tags::token(yearFields() + suffix));
    const Fst counted = kit::difference(numbers::integerDigits(4), kit::accep("0"));
    pieces.push_back(kit::weighted(tags::token(classes::numberField(counted) + suffix), 0.1F));

    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst readEnding = tags::readField("ending", kit::plus(chars::asciiLower()));
    const Fst readMonth = tags::readField("month", text);
    const Fst readYear = classes::readEraAndYear("minus", yearWords(), numberWords());
    const Fst readSuffix = tags::readField("suffix", tags::fieldText());
    const Fst readDay = tags::readField("day", ordinalStem()) + readEnding;
    // The driver hands the fields of «2024-05-03» over in this order too.
    const Fst verbalize = tags::readGroup(
        "date", (readDay + kit::insert(" ") + readMonth + kit::insert(" ") + readYear) | (readMonth + kit::insert(" ") + readYear));
    return {pieces,
            verbalize,
            stops,
            {{"ordinal", tags::readGroup("date", readEnding + kit::insert(" ") + readMonth + kit::optional(kit::insert(" ") + readYear))},
             {"year", tags::readFixedField("year", "true") + kit::optional(readSuffix)},
             {"number", readSuffix}}};
}

}  // namespace textnorm::grammars::de

// Dates: day, month and year in digits ("15/08/1947", "15-08-1947", "15.08.1947", and
// "1947-08-15" year first, and the month first where the day cannot be a month:
// "12.24.2001"), or with the month's name ("15 अगस्त 1947", "15 अगस्त", "अगस्त 1947", "August
// 15, 1947"); a year alone after or before a word that marks it as one ("सन् 1947", "1947
// में"), and two years apart by a dash ("1931-2015"). Days are read as cardinals, months by
// name and years in hundreds up to 1999: पंद्रह अगस्त उन्नीस सौ सैंतालीस.
//
//   tokens { date { day: "15" month: "8" year: "1947" } }
//
// An ISO date may sign its year ("-0001-12-31" इकतीस दिसंबर माइनस एक).
// Year-first dates write their fields in the order read; the driver finds the order the
// verbalize grammar reads (day, month, year).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

namespace {

// Words that mark the number beside them as a year: before it ("सन् 1947") and after it
// ("1947 में").
Fst wordsOf(std::initializer_list<const char*> words) {
    std::vector<Fst> all;
    for (const char* word : words) all.push_back(kit::accep(word));
    return kit::unionOf(all);
}

Fst yearCuesBefore() { return wordsOf({"सन्", "सन", "साल", "वर्ष", "ईस्वी"}); }
Fst yearCuesAfter() { return wordsOf({"में", "से", "तक", "ई.", "ईस्वी"}); }

}  // namespace

ClassGrammar dates(const Hindi& hi) {
    const Fst digit = chars::digit();
    // Days and months lose a leading zero.
    const Fst day = hi.anyScript(numbers::numberRange(1, 31, numbers::Padding::optional));
    const Fst month = hi.anyScript(numbers::numberRange(1, 12, numbers::Padding::optional));
    const Fst year = hi.anyScript(kit::charsOf("12") + digit + digit + digit);
    const Fst dayField = field("day", day);
    const Fst lateDay = hi.anyScript(numbers::numberRange(13, 31));
    const Fst monthField = field("month", month);
    const Fst yearField = field("year", year);

    std::vector<Fst> numeric;
    for (const char* separator : {"/", "-", "."}) {
        const Fst apart = kit::remove(separator);
        numeric.push_back(dayField + apart + monthField + apart + yearField);
        numeric.push_back(monthField + apart + field("day", lateDay) + apart + yearField);
        if (std::string_view(separator) == "-") numeric.push_back(yearField + apart + monthField + apart + dayField);
    }
    const Fst monthName = field("month", hi.context.table("month_names.tsv"));
    const Fst comma = kit::optional(kit::remove(","));
    const Fst named = kit::unionOf({
        dayField + hi.space + monthName + kit::optional(comma + hi.space + yearField),
        monthName + hi.space + yearField,
        monthName + hi.space + dayField + comma + hi.space + yearField,
    });
    // A year before the common era or past 9999, signed, in the ISO form: "-0001-12-31".
    const Fst sign = field("negative", kit::cross(kit::projectInput(hi.negativeSign), kit::accep("true"))) |
                     field("positive", kit::cross(kit::projectInput(hi.plusSign), kit::accep("true")));
    const Fst signedYear = sign + field("year", kit::repeat(hi.digit, 4, 4) + kit::closure(hi.digit)) + kit::remove("-") + monthField +
                           kit::remove("-") + dayField;
    const Fst date = token(group("date", kit::unionOf(numeric) | named | signedYear));

    const Fst yearAlone = token(group("date", yearField));
    const Fst phrase = (nameToken(yearCuesBefore()) + hi.space + yearAlone) | (yearAlone + hi.space + nameToken(yearCuesAfter()));
    // Two years apart by a dash, as a life or a period is written: "(1931-2015)".
    const Fst years = yearAlone + (kit::remove("-") | kit::remove("–")) + wordToken("से") + yearAlone;

    const Fst months = hi.context.table("months.tsv");
    const Fst readDay = readField("day", hi.numbers.cardinal);
    const Fst readMonth = readField("month", months);
    const Fst readYear = readField("year", hi.numbers.year);
    ClassGrammar grammar;
    grammar.classify = kit::weighted(date | years, Weights::date) | kit::weighted(phrase, Weights::phrase);
    grammar.verbalize = readToken(readGroup(
        "date", kit::unionOf({
                    readDay + kit::insert(" ") + readMonth + kit::optional(kit::insert(" ") + readYear),
                    readMonth + kit::insert(" ") + readYear,
                    readYear,
                    readDay + kit::insert(" ") + readMonth + kit::insert(" ") +
                        (readField("negative", kit::cross("true", "माइनस ")) | readField("positive", kit::cross("true", "प्लस "))) +
                        readField("year", kit::closure(kit::remove("0")) + hi.numbers.cardinal),
                })));
    return grammar;
}

}  // namespace textnorm::grammars::hi

// Dates, years and decades: "March 3, 2024", "3 March 2024", "Mar. 3rd", "March 2024",
// "3/4/2021", "2024-03-04", "-0001-12-31", "the 1990s", "'80s", a year after a word that announces
// one ("in 1984", "since 2001", "Copyright 1999, 2000", "from 1874 to 1880") and a year alone in
// brackets ("(1874)").
//
//   tokens { date { month: "March" day: "3" year: "2024" } }   March third twenty twenty four
//   tokens { date { day: "3" month: "March" year: "2024" } }   the third of March twenty twenty four
//   tokens { date { year: "1984" } }                           nineteen eighty four
//   tokens { date { decade: "1990" } }                         nineteen nineties
//
// An ISO date is tagged year, month, day; the driver then tries the other orders of those
// fields, and the verbalize grammar takes month, day, year.

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar dates(const English& en) {
    const Fst& d = en.digit;
    const Fst nonZero = kit::charRange(U'1', U'9');
    const Fst oneToNine = nonZero | (kit::remove("0") + nonZero);
    const Fst day = kit::optimize(oneToNine | ((kit::accep("1") | kit::accep("2")) + d) | (kit::accep("3") + kit::charRange(U'0', U'1')));
    const Fst dayAbove12 = kit::optimize((kit::accep("1") + kit::charRange(U'3', U'9')) | (kit::accep("2") + d) |
                                         (kit::accep("3") + kit::charRange(U'0', U'1')));
    const Fst monthNumber = kit::optimize(nonZero | (kit::accep("0") + nonZero) | (kit::accep("1") + kit::charRange(U'0', U'2')));
    const Fst ordinalSuffix = kit::remove("st") | kit::remove("nd") | kit::remove("rd") | kit::remove("th");
    const Fst daySpoken = day + kit::optional(ordinalSuffix);

    std::vector<Fst> monthNames;
    for (const auto& entry : en.context.entries("months.tsv")) {
        if (entry.in[0] < '0' || entry.in[0] > '9') monthNames.push_back(kit::accep(entry.in));
    }
    const Fst monthName = kit::optimize(kit::unionOf(monthNames));
    const Fst year4 = kit::charRange(U'1', U'2') + d + d + d;
    const Fst year = field("year", year4);
    const Fst comma = kit::optional(kit::remove(","));

    const Fst monthDay = field("month", monthName) + en.space + field("day", daySpoken) +
                         kit::optional(comma + en.space + year);
    const Fst dayMonth = field("day", daySpoken) + en.space + kit::optional(kit::remove("of") + en.space) +
                         field("month", monthName) + kit::optional(comma + en.space + year);
    const Fst monthYear = field("month", monthName) + comma + en.space + year;
    const Fst slash = kit::remove("/");
    const Fst numericYear = field("year", year4 | (d + d));
    const Fst numeric = (field("month", monthNumber) + slash + field("day", day) + slash + numericYear) |
                        (field("day", dayAbove12) + slash + field("month", monthNumber) + slash + numericYear) |
                        (field("day", day) + kit::remove(".") + field("month", monthNumber) + kit::remove(".") + year);
    const Fst iso = year + kit::remove("-") + field("month", monthNumber) + kit::remove("-") + field("day", day);
    const Fst apostrophe = kit::remove("'") | kit::remove("’");
    const Fst decade = field("decade", (kit::charRange(U'1', U'2') + d + d + kit::accep("0")) |
                                           (kit::optional(apostrophe) + d + kit::accep("0"))) +
                       kit::remove("s");

    std::vector<Fst> cues;
    for (const auto& entry : en.context.entries("year_cues.tsv")) cues.push_back(kit::accep(entry.in));
    // A year after a cue, and the years after it that a word or a comma joins: "from 1874 to
    // 1880", "Copyright 1999, 2000".
    const Fst yearToken = token(group("date", year));
    const Fst joinWord = kit::accep("to") | kit::accep("and") | kit::accep("or") | kit::accep("through") | kit::accep("until");
    const Fst nextYear = (en.space + nameToken(joinWord) + en.space + yearToken) | (nameToken(kit::accep(",")) + en.space + yearToken);
    const Fst cuedYear = nameToken(kit::unionOf(cues)) + en.space + yearToken + kit::closure(nextYear);
    // A year alone in brackets, as a work or an event is dated: "(1874)".
    const Fst bracketedYear = nameToken(kit::accep("(")) + token(group("date", field("year", kit::charRange(U'1', U'2') + d + d + d))) +
                              nameToken(kit::accep(")"));
    // A signed year in the ISO form, before the common era or past 9999: "-0001-12-31" December
    // thirty first minus one.
    const Fst signedIso = field("negative", kit::cross(kit::projectInput(en.negativeSign), kit::accep("true"))) +
                          field("year", kit::repeat(d, 4, 4) + kit::closure(d)) + kit::remove("-") + field("month", monthNumber) +
                          kit::remove("-") + field("day", day);
    // "the 3rd of May": the article is the text's own, not said twice.
    const Fst theDayMonth = field("article", kit::accep("the") | kit::accep("The")) + en.space + dayMonth;

    // Verbalize.
    const Fst month = readField("month", en.context.table("months.tsv"));
    const Fst dayOrdinal = readField("day", kit::compose(kit::optional(kit::remove("0")) + en.positiveDigits, en.numbers.ordinal));
    const Fst spokenYear = readField("year", en.numbers.year | en.numbers.twoDigitYear);
    const Fst decadeWords = kit::compose(en.numbers.year, en.numbers.pluralizeLast) |
                            kit::compose(en.numbers.upTo99, en.numbers.pluralizeLast);
    const Fst spoken = (month + kit::insert(" ") + dayOrdinal + kit::optional(kit::insert(" ") + spokenYear)) |
                       ((kit::insert("the ") | (readField("article", kit::accep("the") | kit::accep("The")) + kit::insert(" "))) +
                        dayOrdinal + kit::insert(" of ") + month + kit::optional(kit::insert(" ") + spokenYear)) |
                       (month + kit::insert(" ") + spokenYear) | spokenYear | readField("decade", decadeWords) |
        (month + kit::insert(" ") + dayOrdinal + kit::insert(" ") + readNegativeField() +
         readField("year", kit::closure(kit::remove("0")) + en.numbers.cardinal));

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(token(group("date", monthDay | dayMonth | monthYear | numeric | iso | signedIso)), Weights::number),
        kit::weighted(bracketedYear, Weights::number + 2 * Weights::punctuation - 0.05F),
        kit::weighted(token(group("date", decade)), Weights::specific),
        kit::weighted(cuedYear | token(group("date", theDayMonth)), Weights::phrase),
    });
    grammar.verbalize = readToken(readGroup("date", spoken));
    return grammar;
}

}  // namespace textnorm::grammars::en

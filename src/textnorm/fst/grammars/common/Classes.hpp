#pragma once
// What the languages whose classify grammar is a sentence of pieces that touch unless words or
// numbers run on (Sentence.hpp: German, Spanish, French) write alike: the class as a unit of
// their grammars, the fields of numbers, decimals and clock times as they all write them, the
// classes and ranges of the same shape, and the two grammars put together from the classes.
// A language keeps in its own folder what it says differently; what differs only in words
// takes them as arguments.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Electronic.hpp"
#include "textnorm/fst/grammars/common/Generator.hpp"

namespace textnorm::grammars::classes {

using grammarkit::Fst;

// One class: the pieces of text its classify grammar reads (sentence::sentence joins them into
// the whole text) and the reader of its tokens in the verbalize grammar, without the token frame.
struct ClassGrammar {
    std::vector<Fst> pieces;
    Fst verbalize;
    // Pieces whose last full stop ends the sentence too (sentence::Parts::stopPieces).
    std::vector<Fst> stops = {};
};

// The pieces of `piece` that end with a full stop, reading it as the piece does and writing it
// after the piece's tokens as a mark of its own: the sentence ends there too («usw. Dann»,
// «45 Min. Dann» … Minuten. Dann). Each costs a little less than `piece`, so that it wins where
// the sentence allows it.
Fst endingSentence(const Fst& piece);

// ---- Numbers ----------------------------------------------------------------------------------

// The longest integer read as a number; longer runs of digits are read digit by digit.
inline constexpr int maxDigits = 15;

// What separates groups of three digits: a point or a (narrow, no-break, thin) space.
Fst groupSeparator();
// An integer as written, plain («1234567») or in groups of three after a separator
// («1.234.567», «1 234 567»), read into its digits.
Fst writtenInteger();
// The cardinal's fields for a written integer with an optional minus sign.
Fst cardinalFields();
// The cardinal pieces of a written integer, plain and after a minus sign, and digitRun().
std::vector<Fst> cardinalPieces();
// Any run of digits as a cardinal token read one by one («007», a 20-digit code), and so a
// grouped number too long to read as one, all of it, with or without a minus sign (the field
// negative before the field digits); costlier than a number.
Fst digitRun();
// A decimal number with a decimal comma («3,14», «-0,5») into its fields.
Fst decimalFields();
// A decimal point where the number cannot be a thousands group («2.0», «1.25», «-999.13»,
// «0.123»: not «1.250»), into its fields, and their reader with the words for the minus sign and the point
// and the readings of the whole number and of the digits after the point.
Fst pointDecimalFields();
Fst readPointDecimalFields(std::string_view minus, std::string_view point, const Fst& numberWords, const Fst& digitWords);

// The fields of a clock time: hours from 0 to 24 («9», «09»), minutes and seconds from «01» to
// «59»; «00» minutes or seconds say nothing.
Fst hoursField();
Fst minutesField();
Fst secondsField();

// The nouns a count agrees with, told apart by the table "noun_genders.tsv": «ending» rows give
// endings of feminine nouns, «feminine» rows feminine nouns that no ending shows, «masculine»
// rows nouns that an ending would make feminine but are not, «other» rows words that are no
// noun. `words` are the words that may be nouns (capitalized in German, lower-case in Spanish).
struct NounsByGender {
    Fst feminine;
    Fst masculine;
};
NounsByGender nounsByGender(const GeneratorContext& context, const Fst& words);

// ---- Classes of the same shape -----------------------------------------------------------------

// Words and marks, kept as they are: every text has a reading made of them and digitRun().
// A mark kept as it is costs a little more than a piece that reads it («½»); a dash of two or
// three hyphens («-- Name») is one mark.
ClassGrammar words();

// Decimal numbers after a comma (decimalFields) and after a point (pointDecimalFields, costlier
// than a number it could also be), read by `readDecimal` and `readPoint`.
ClassGrammar decimals(const Fst& readDecimal, const Fst& readPoint);

// The pieces of a whitelist: abbreviations read as words («z. B.» zum Beispiel, from
// "abbreviations.tsv"; a little cheaper than the same text read as a word, «Dr»), abbreviations before a number after `space` («S. 12» Seite zwölf, from
// "abbreviations_before_number.tsv"), and symbols read as words («&», from "symbols.tsv"),
// which cost a little less than the same mark kept as it is.
// The abbreviations of "sentence_final_abbreviations.tsv" (written forms, one a line), which
// may end a sentence («usw.», «etc.»), also come as stops: where the sentence allows it their
// full stop ends it as well.
struct Whitelist {
    Fst abbreviations;
    Fst beforeNumber;
    Fst symbols;
    std::vector<Fst> stops;
};
Whitelist whitelist(const GeneratorContext& context, const Fst& space);

// E-mail and web addresses with the language's words for their marks.
ClassGrammar electronicAddresses(const electronic::SpokenMarks& marks);

// The readings of a count before a unit or a noun, written and read: `countFields(gender)`
// writes a cardinal's fields for a noun of that gender, `readCount` reads them.
struct Counts {
    std::function<Fst(std::string_view gender)> countFields;
    Fst readCount;
};
// Measures from the table "units.tsv" («written<TAB>gender<TAB>singular<TAB>plural»): a count
// (the unit in the singular after 1, «-1») or a decimal number and its unit: «5 km», «2,5 kg».
ClassGrammar measures(const GeneratorContext& context, const Counts& counts, const Fst& readDecimal);

// A piece of `starts`, a dash and a piece of `ends`, read with `to` between them: «5-10 kg»
// fünf bis zehn Kilogramm.
Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends, std::string_view to);

// Three or more numbers joined by hyphens, or a word and one or more numbers, are no range but
// a code, a line-up or a name («978-3-16-148410-0», «4-3-3», «ISO-8859-1», «COVID-19»,
// «libusb-1.0»), and so are a standard's number and part after its body («ISO 8859-1», «DIN
// 476-2») and a standard's edition after its series and a point («POSIX.1-2008»): each number read by `readNumber` (the cardinal and decimal classes' readers),
// numbers of more than four digits or with a leading zero digit by digit, the last one possibly
// a version, numbers of up to three digits joined by dots read with `point` between them (none
// when `point` is empty), or a decimal with a point, the hyphens kept against the words, as one
// token.
ClassGrammar hyphenChains(const Fst& readNumber, std::string_view point);

// Three or more numbers of up to three digits joined by dots that are no thousands groups, a
// version, a section or an address («1.17.14», «3.5.0», «192.168.0.1»), or numbers and an «x»
// joined by dots, a series of versions («4.3.x»), each number read with `point` between them;
// costlier than a date or a number it could also be.
Fst dottedNumbers(std::string_view point);

// The name of a system or program («Linux», «glibc», «version») and the version after it: a
// number with a point or numbers joined by dots, read with `point` («Linux 2.6.13» is no date).
Fst versionsAfterNames(std::string_view point);

// ---- The grammars --------------------------------------------------------------------------------

struct Classes {
    ClassGrammar cardinal, ordinal, decimal, fraction, money, measure, date, time, telephone, electronic, whitelist;
    // The words after which a full stop of the classes' stops ends the sentence, as pieces
    // (sentence::Parts::sentenceOpenings); quotation marks, brackets and dashes come too.
    std::vector<Fst> sentenceOpenings = {};
    // The word for the dots between the numbers of dottedNumbers.
    std::string point = {};
};

struct Grammars {
    Fst classify;
    Fst verbalize;  // not yet optimized: a language may compose it with rules of its own first
};

// The classify grammar of the classes' pieces, words(), hyphenChains() and ranges (from a
// cardinal, a time, a percentage, a decimal or dotted numbers to any of those, a measure or an
// amount, read with `to`), and the verbalize grammar of their readers.
Grammars grammars(const Classes& classes, std::string_view to);

}  // namespace textnorm::grammars::classes

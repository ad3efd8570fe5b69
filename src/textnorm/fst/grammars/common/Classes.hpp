#pragma once
// What the languages whose classify grammar is a sentence of pieces that touch unless words or
// numbers run on (Sentence.hpp: German, Spanish, French) write alike: the class as a unit of
// their grammars, the number tokens they all write, the classes and ranges of the same shape,
// and the two grammars put together from the classes. A language keeps in its own folder what
// it says differently; what differs only in words takes them as arguments.
//
// Number tokens. Every piece that begins with a number (or a minus sign and a number) writes
// the number's digits first, as the token's field number, and its class's fields after them:
//
//     «12»        tokens { number: "12" }
//     «-3,5»      tokens { negative: "true" number: "3" decimal { fractional_part: "5" } }
//     «12,50 €»   tokens { number: "12" money { currency: "Euro" fractional_part: "50" … } }
//     «3. Mai»    tokens { number: "3" date { ending: "er" month: "Mai" } }
//
// so that every reading of a run of digits takes one path through the classify grammar until
// the digits end: the engine builds a few composed states per digit, not one for each class
// that reads numbers. The digits go into the field as written, leading zeros kept and group
// separators left out («1.234» "1234", «03» "03"). The verbalize grammar reads the field in one
// of the language's ways (Classes::numberReadings: as a number, digit by digit, as an ordinal…),
// each once, and then the fields of whichever class follows (NumberTail). A piece that begins
// with a word writes it first as the field name in the same way («ISO-8859-1»: tokens { name:
// "ISO" chain { … } }), so that it shares its path with the plain word.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Electronic.hpp"
#include "textnorm/fst/grammars/common/Generator.hpp"

namespace textnorm::grammars::classes {

using grammarkit::Fst;

// What a number token's reader reads after the number field, when the field is read in the way
// named `reading` (a key of Classes::numberReadings).
struct NumberTail {
    std::string reading;
    Fst fields;
};

// One class: the pieces of text its classify grammar reads (sentence::sentence joins them into
// the whole text), the reader of its tokens that do not begin with a number and the readers of
// those that do, without the token frame.
struct ClassGrammar {
    std::vector<Fst> pieces;
    Fst verbalize;
    // Pieces whose last full stop ends the sentence too (sentence::Parts::stopPieces).
    std::vector<Fst> stops = {};
    std::vector<NumberTail> tails = {};
    // Pieces that may only begin the text (sentence::Parts::firstPieces).
    std::vector<Fst> first = {};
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
// The number field of `digits`, which reads the written number and writes its digits.
Fst numberField(const Fst& digits);
// The number field of a written integer with an optional minus sign before it (the field
// negative first): the fields of a plain cardinal.
Fst cardinalFields();
// The cardinal pieces of a written integer, plain and after a minus sign, and digitRun().
std::vector<Fst> cardinalPieces();
// Any run of digits as a cardinal read one by one («007», a 20-digit code), and so a grouped
// number too long to read as one, all of it, with or without a minus sign: the number field
// and spelled: "true"; costlier than a number.
Fst digitRun();
// The fields of a decimal number with a decimal comma («3,14», «-0,5»): the number field and,
// in the group `group`, the fractional part and then `more` (a measure's unit).
Fst commaDecimalFields(std::string_view group = "decimal", const Fst& more = grammarkit::accep(""));
// The same with a decimal point where the number cannot be a thousands group («2.0», «1.25»,
// «-999.13», «0.123»: not «1.250»): point: "true" before the fractional part.
Fst pointDecimalFields(std::string_view group = "decimal", const Fst& more = grammarkit::accep(""));
// The readers of a decimal's fractional part (inside its group), with the language's words for
// the decimal point and the digits after a point.
Fst readPointFraction(std::string_view point, const Fst& digitWords);

// The digits of the fields of a clock time, copied as written: hours from 0 to 24 («9», «09»),
// minutes and seconds from «00» to «59».
Fst hoursDigits();
Fst minutesField();
Fst secondsField();
// The readers of a time's minutes: «05» and «5» alike; «00» says nothing.
Fst paddedToPlain(int last);

// Dates written with numbers that every language reads alike, as the fields of its date group
// (without the group): a date written month first with slashes, as in the United States,
// where the day cannot be a month («11/22/1999»): day (13 to 31, as written), then
// `afterDay`, month (its name from the table "months.tsv", which maps 1 to 12) and year (two or
// four digits); and an ISO date («2024-05-03», «-0001-12-31»): era: "minus" for a sign, year
// (a sign's year of one to six digits without its leading zeros), month, day (as plain
// numbers) and `afterDay`.
Fst monthFirstDateFields(const GeneratorContext& context, const Fst& afterDay);
Fst isoDateFields(const GeneratorContext& context, const Fst& afterDay);
// The reader of the fields era and year: the minus sign and the year read by `yearWords`, a
// year of more than four digits by `numberWords`.
Fst readEraAndYear(std::string_view minus, const Fst& yearWords, const Fst& numberWords);

// The nouns a count agrees with, told apart by the table "noun_genders.tsv": «ending» rows give
// endings of feminine nouns, «feminine» rows feminine nouns that no ending shows, «masculine»
// rows nouns that an ending would make feminine but are not, «neuter» and «neuter ending» rows
// neuter nouns and their endings (German), «other» rows words that are no noun. `words` are
// the words that may be nouns (capitalized in German, lower-case in Spanish); masculine are the
// nouns that are neither feminine nor neuter.
struct NounsByGender {
    Fst feminine;
    Fst masculine;
    Fst neuter;
};
NounsByGender nounsByGender(const GeneratorContext& context, const Fst& words);
// The same told apart by cost instead of by difference, which keeps the machines small where a
// piece is built for each gender: any of `words` (but those of «other» rows) is a masculine
// noun, listed feminine and neuter nouns and nouns with a feminine ending are also of their
// gender at a lower cost, so the cheapest reading gives the gender. «masculine» rows are left
// out: a noun they name after a feminine ending reads as feminine.
NounsByGender nounsByCost(const GeneratorContext& context, const Fst& words);

// ---- Classes of the same shape -----------------------------------------------------------------

// Words and marks, kept as they are: every text has a reading made of them and digitRun().
// A mark kept as it is costs a little more than a piece that reads it («½»); a dash of two or
// three hyphens («-- Name») is one mark.
ClassGrammar words();

// How a language reads a decimal number after its number field (read in the way `reading`):
// its fraction after a comma and after a point (the fields inside the group), a number (the
// scale of a rating, an exponent), and the words of «4,5/5» vier Komma fünf von fünf and
// «6.5E-5» sechs Punkt fünf mal zehn hoch minus fünf.
struct DecimalReadings {
    std::string reading;
    Fst readComma;
    Fst readPoint;
    Fst numberWords;
    std::string outOf;          // «von»
    std::string timesTenToThe;  // «mal zehn hoch»
    std::string minus;
};
// Decimal numbers after a comma (commaDecimalFields) and after a point (pointDecimalFields,
// costlier than a number it could also be), also as a rating over a number («4,5/5»: decimal {
// fractional_part: "5" out_of: "5" }) and, with an integer too, before the exponent of ten they
// are multiplied by («6.5E-5», «1e10»: scientific { … negative_exponent: "true" exponent: "5" }).
ClassGrammar decimals(const DecimalReadings& readings);

// The pieces of a whitelist: abbreviations read as words («z. B.» zum Beispiel, from
// "abbreviations.tsv"; a little cheaper than the same text read as a word, «Dr»), abbreviations
// before a number after `space` («S. 12» Seite zwölf, from "abbreviations_before_number.tsv"),
// and symbols read as words («&», from "symbols.tsv"), which cost a little less than the same
// mark kept as it is.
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

// Which counts and decimals take a unit in the singular, and the unit after a whole number of
// millions (French «de kilomètres»; none: the plural).
struct MeasureForms {
    Fst singularCounts;    // written counts with their sign: «1», «-1» (in French also «0»)
    Fst singularDecimals;  // written decimals (in French below two: «1,5 kilogramme»); may be empty
    std::function<std::string(const std::string& plural)> afterMillions = nullptr;
};
// How a language reads the number before a unit: the reading of a count before a unit of each
// gender and what it writes for the gender field (gender: "…", read), and the reading of a
// decimal's integer part with the readers of its fraction.
struct MeasureReadings {
    std::function<std::string(std::string_view gender)> countReading;
    std::function<Fst(std::string_view gender)> readGender;
    std::string decimalReading;
    Fst readComma;  // the fields of a comma's fraction inside the group
    Fst readPoint;  // the same after a point
};
// Measures from the table "units.tsv" («written<TAB>gender<TAB>singular<TAB>plural»): a count
// or a decimal number and its unit: «5 km», «2,5 kg», «1 h» eine Stunde; a capital letter with
// digits against it after a count is no unit («1200 A3»).
ClassGrammar measures(const GeneratorContext& context, const MeasureForms& forms, const MeasureReadings& readings);

// A piece of `starts`, a dash and a piece of `ends`, read with `to` between them: «5-10 kg»
// fünf bis zehn Kilogramm; an ellipsis or two points without spaces are such a dash too
// («1…4095», «0..23»).
Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends, std::string_view to);

// The words a language says inside chains of numbers.
struct ChainWords {
    std::string point;  // between numbers joined by dots («Punkt»)
    std::string dash;   // a hyphen that has to be said («Strich»)
    std::string colon;  // a colon that is no ratio («Doppelpunkt»)
    std::string ratio;  // between the numbers of a ratio («zu»)
};

// Chains of numbers that make no range, as one token each:
// - three or more numbers joined by hyphens, a code or a line-up («978-3-16-148410-0»,
//   «4-3-3»), or two where the second has fewer digits than the first and the first is no year
//   («8859-2», «10646-1»; «1990-95» stays a range); a word and one or more numbers, a name
//   («ISO-8859-1», «COVID-19», «libusb-1.0»), with colons among them too («ECMA-118:1986»);
// - a standard's number and its part or edition after its body («ISO 8859-1», «DIN 476-2»,
//   «ISO/IEC 9899:1999», «IEEE Std 1003.1-2008») and a standard's edition after its series
//   and a point («POSIX.1-2008»);
// - three or more numbers joined by slashes that make no date («35/40/50»);
// - numbers joined by colons where no clock time fits, a ratio («10:1» zehn zu eins, with
//   `words.ratio`), an address and its port («127.0.0.1:2001») and a word with a number before
//   its colon («eth0:0»).
// Each number is read by `numberWords` (up to four digits without a leading zero) or
// `digitWords` (other numbers, digit by digit), a year after a colon by `yearWords`, numbers
// joined by dots with `words.point` between them and other colons with `words.colon`. The
// hyphens stay against the words, except after a round number, whose words would run on into
// the next number's without a pause: there it is said with `words.dash` («100-20-3» hundert
// Strich zwanzig Strich drei, «FIPS-180-2» FIPS-cent quatre-vingts tiret deux). A chain that
// begins with a number reads it in the readings `numberReading` and `digitsReading`.
ClassGrammar numberChains(const ChainWords& words, const Fst& numberWords, const Fst& digitWords, const Fst& yearWords,
                          const std::string& numberReading, const std::string& digitsReading);

// The words that name a command's options and join them: «opciones», «hasta».
struct OptionWords {
    std::vector<std::string> names;
    std::vector<std::string> joins;
};
// Options written as a hyphen and a number after a word that names them, which are no negative
// numbers: «las opciones -1 hasta -9» las opciones guion uno hasta guion nueve, «l'option -0»,
// the hyphen said with `dash`.
Fst optionsAfterNames(const OptionWords& words, std::string_view dash);

// Three or more numbers of up to three digits joined by dots that are no thousands groups, a
// version, a section or an address («1.17.14», «3.5.0», «192.168.0.1»), or numbers and an «x»
// joined by dots, a series of versions («4.3.x»), each number read with `point` between them;
// costlier than a date or a number it could also be.
Fst dottedNumbers(std::string_view point);

// A version: a number, a point and a number («4.14», «3.0»), into the number field and the
// group version: tokens { number: "4" version { minor: "14" } }; and the reader of that group,
// with the word for the point and the minor number read as a number up to three digits without
// a leading zero, otherwise digit by digit («4.14» vier Punkt vierzehn, «1.05» eins Punkt null
// fünf).
Fst versionFields();
Fst readVersion(std::string_view point, const Fst& numberWords, const Fst& digitWords);

// A name of a system, program or standard and the version after it: a version or numbers joined
// by dots, read with `point` («Linux 4.14», «Python 3.12», «ODF 1.2» is no date), and a full
// stop after it as a mark of its own. Names are those of a list («Linux», «glibc», «version»),
// `moreNames`, and words with two capital letters or more («ODF», «OpenSSL»); after a slash
// too («HTTP/1.1») and «v» right before it («v4.14»).
Fst versionsAfterNames(std::string_view point, const Fst& moreNames = Fst());

// ---- The grammars --------------------------------------------------------------------------------

struct Classes {
    ClassGrammar cardinal, ordinal, decimal, fraction, money, measure, date, time, telephone, electronic, whitelist;
    // The words after which a full stop of the classes' stops ends the sentence, as pieces
    // (sentence::Parts::sentenceOpenings); quotation marks, brackets and dashes come too.
    std::vector<Fst> sentenceOpenings = {};
    // The words inside chains of numbers; words.point also between the numbers of
    // dottedNumbers and versions.
    ChainWords words = {};
    // Words that name what a version follows, beyond those versionsAfterNames knows.
    Fst versionNames = {};
    OptionWords options = {};
    // The ways the verbalize grammar reads a number field, by name (NumberTail::reading): each
    // reads the field's digits and writes words. "number" reads a number as a number and
    // "digits" digit by digit; a number token's field negative reads as `minus`.
    std::map<std::string, Fst> numberReadings = {};
    std::string minus = {};
};

struct Grammars {
    Fst classify;
    Fst verbalize;  // not yet optimized: a language may compose it with rules of its own first
};

// The classify grammar of the classes' pieces, words(), numberChains() and ranges (from a
// cardinal, a time, a percentage, a decimal or dotted numbers to any of those, a measure or an
// amount, read with `to`), and the verbalize grammar of their readers.
Grammars grammars(const Classes& classes, std::string_view to);

}  // namespace textnorm::grammars::classes

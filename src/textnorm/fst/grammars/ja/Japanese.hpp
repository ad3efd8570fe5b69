#pragma once
// The Japanese grammars: what every class file shares, and one function per class.
//
// Japanese writes no spaces between words, so the classify grammar reads the text as names
// (runs of anything but digits, copied) and units (each reading a number and what belongs to
// it: "2024年3月4日", "¥1,500", "10:30", "5kg") in turn, picking among competing units by
// their weights (lower wins; see common/Chunks.hpp). Classify writes numbers in ASCII digits
// (full-width digits and grouping commas read away) and counters and signs as written.
//
// The verbalize grammar reads numbers in hiragana, as the Japanese front end of the speech
// synthesizer reads them best (its dictionary reads kana as written, but kanji numerals one
// character at a time, without the sound changes of 三百 or 六分). A number before a counter
// takes the counter's reading with the sound changes of both: 一分 いっぷん, 四日 よっか, 三百
// 本 さんびゃっぽん, 二十歳 はたち (data/counters.tsv). Numbers beyond sixteen digits, and
// digits after a zero, are read one by one.

#include <string>

#include "textnorm/fst/grammars/common/Generator.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::ja {

using grammarkit::Fst;

// Unit weights: more specific readings are cheaper than general ones, and a unit that reads
// more of the text at once is cheaper than the units it replaces together.
struct Weights {
    static constexpr float name = 1.0F;
    static constexpr float number = 1.0F;
    static constexpr float negative = 0.95F;   // "-5" before a name "-" and 5
    static constexpr float specific = 0.9F;    // decimals, fractions, times
    static constexpr float counted = 0.875F;   // a number and its counter: "1.5kg" over 1.5 and a name "kg"
    static constexpr float money = 0.85F;
    static constexpr float telephone = 0.85F;
    static constexpr float date = 0.8F;
    static constexpr float range = 0.8F;       // "3〜5人"
    // What a unit reads after its digits that a name could take instead (万, 億 and 兆 of
    // "5000万", the "am" of "10:30 am"): both readings have one unit and one name, so the
    // longer unit must be cheaper.
    static constexpr float readOn = -0.05F;
};

// Readings end in one of these bytes before the counter they are read with, in the verbalize
// grammar only: UTF-8 never holds them, so no text can. The counter rules then read the
// number's last word and the counter together.
inline constexpr std::string_view counterMark = "\xFF";  // after a whole number
inline constexpr std::string_view plainMark = "\xFE";    // after a decimal: no sound change

// The number readings of the verbalize grammar, from ASCII digits to hiragana.
struct NumberReadings {
    Fst cardinal;  // "0", or 1 to 16 digits without leading zero: "にせんにじゅうよん"
    Fst digits;    // any digits, one word each: "ゼロさんいち"
    Fst integer;   // cardinal, or digit by digit for leading zeros and longer numbers
    Fst value;     // digits that may start with zeros read as their value ("05" ご)
};

NumberReadings readNumbers(const GeneratorContext& context);

class Japanese {
public:
    explicit Japanese(const GeneratorContext& context);

    const GeneratorContext& context;
    const NumberReadings numbers;

    Fst digit;           // an ASCII or full-width digit, written in ASCII
    Fst nonZeroDigit;
    Fst integerDigits;   // a whole number as written: "7", "007", "1,500", "3億5000万" (writes digits only)
    Fst wholeDigits;     // the same without 万, 億 and 兆: the whole part of a decimal ("13,333.33")
    Fst negativeSign;    // "-", "−" or "－", writing nothing
    Fst plusSign;        // "+" or "＋", writing nothing
    Fst counters;        // the counters and units of data/counters.tsv, as written, copied; longer ones cheaper
    Fst counterRules;    // the sound changes of a reading and its counter (see counterMark)

    // `ascii` (an acceptor or transducer over ASCII digits) reading full-width digits too.
    Fst anyWidth(const Fst& ascii) const;
};

struct ClassGrammar {
    Fst classify;
    Fst verbalize;  // readings may end in a mark and a counter, for counterRules
};

ClassGrammar cardinals(const Japanese& ja);   // cardinals, decimals, fractions
// A number times a power of ten, "6.5E-5" ろくてんごかけるじゅうのマイナスごじょう: cardinal and
// decimal tokens, read by the cardinals' verbalize grammar.
Fst powersOfTen(const Japanese& ja);
ClassGrammar counted(const Japanese& ja);     // a number and its counter or unit
ClassGrammar money(const Japanese& ja);
ClassGrammar dates(const Japanese& ja);
ClassGrammar times(const Japanese& ja);
ClassGrammar telephones(const Japanese& ja);  // and other digit groups joined by hyphens
// What joins two of the number units above (cardinals, counted, money, dates, times) into a
// range: a wave dash, read から: "3〜5人" さんからごにん (chunks::Joining).
Fst rangeJoiner(const Japanese& ja);

// The number groups that counted and money units hold, written and read.
Fst cardinalFields(const Japanese& ja);  // negative: "true" (or positive: "true") integer: "12"
Fst decimalFields(const Japanese& ja);   // negative or positive, integer fractional_part
// A number alone: tokens { cardinal { <fields> } }, as a counted number begins
// (tokens { cardinal { <fields> units: "人" } }).
Fst numberToken(const Fst& fields);
Fst readCardinalFields(const Japanese& ja);
Fst readDecimalFields(const Japanese& ja);

}  // namespace textnorm::grammars::ja

#pragma once
// The Chinese grammars: what every class file shares, and one function per class.
//
// Chinese writes no spaces between words, so the classify grammar reads the text as names (runs
// of anything but digits, copied) and units (each reading a number and what belongs to it:
// "2024年3月4日", "¥12.50", "10:30", "5kg", "50%") in turn, picking among competing units by
// their weights (lower wins; see common/Chunks.hpp). Classify writes numbers in ASCII digits
// (full-width digits and grouping commas read away) and counters and signs as written.
//
// The verbalize grammar reads numbers in hanzi as the synthesizer's Mandarin front end writes
// them itself (its own number normalizer runs after this engine): 十 alone for 10 to 19 at the
// head of a number and 一十 after a higher group (10012 一万零一十二), 零 where zeros are
// skipped, 二 in a number; 两 only where Mandarin says it, before a measure word (两个, 两千
// 元, 两点). Numbers beyond sixteen digits, and digits after a leading zero, are read one by one.

#include <string>

#include "textnorm/fst/grammars/common/Generator.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::zh {

using grammarkit::Fst;

// Unit weights: more specific readings are cheaper than general ones, and a unit that reads
// more of the text at once is cheaper than the units it replaces together.
struct Weights {
    static constexpr float name = 1.0F;
    static constexpr float number = 1.0F;
    static constexpr float negative = 0.95F;   // "-5" before a name "-" and 5
    static constexpr float specific = 0.9F;    // decimals, fractions, times
    static constexpr float counted = 0.875F;   // a number and its unit: "2.5%" over 2.5 and a name "%"
    static constexpr float money = 0.85F;
    static constexpr float telephone = 0.85F;
    static constexpr float date = 0.8F;
    static constexpr float range = 0.8F;       // "3-5个"
    static constexpr float ordinal = 0.5F;     // "第2个": 第二个, never 第两个
};

// The number readings of the verbalize grammar, from ASCII digits to hanzi.
struct NumberReadings {
    Fst cardinal;  // "0", or 1 to 16 digits without leading zero: "二千零二十四"
    Fst digits;    // any digits, one word each: "零三一"
    Fst integer;   // cardinal, or digit by digit for leading zeros and longer numbers
    Fst counted;   // integer, with 两 for a leading 二 before a measure word: "两千"
};

NumberReadings readNumbers(const GeneratorContext& context);

class Chinese {
public:
    explicit Chinese(const GeneratorContext& context);

    const GeneratorContext& context;
    const NumberReadings numbers;

    Fst digit;          // an ASCII or full-width digit, written in ASCII
    Fst nonZeroDigit;
    Fst integerDigits;  // a whole number as written: "7", "007", "1,500" (writes digits only)
    Fst negativeSign;   // "-", "−" or "－", writing nothing
    Fst plusSign;       // "+" or "＋", writing nothing
    Fst point;          // "." or "．", writing nothing
    Fst measureWords;   // the measure words of data/measure_words.tsv, as written, copied
    Fst units;          // the written units of data/units.tsv, as written, copied
    Fst unitWords;      // those units read: "kg" 公斤
    Fst plainUnits;     // units before which 2 stays 二 (data/plain_units.tsv), copied
    Fst plainUnitWords;

    // `ascii` (an acceptor or transducer over ASCII digits) reading full-width digits too.
    Fst anyWidth(const Fst& ascii) const;
};

struct ClassGrammar {
    Fst classify;
    Fst verbalize;
};

// Cardinals, decimals, fractions, ordinals, and numbers joined by points or slashes.
ClassGrammar cardinals(const Chinese& zh);
// A number times a power of ten, "6.5E-5" 六点五乘以十的负五次方: cardinal and decimal tokens,
// read by the cardinals' verbalize grammar. Never after a letter ("0x13e-1").
Fst powersOfTen(const Chinese& zh);
ClassGrammar counted(const Chinese& zh);     // a number and its measure word or unit, percent
ClassGrammar money(const Chinese& zh);
ClassGrammar dates(const Chinese& zh);
ClassGrammar times(const Chinese& zh);
ClassGrammar telephones(const Chinese& zh);  // and other digit groups joined by hyphens

// The number groups that counted and money units hold, written and read.
Fst cardinalFields(const Chinese& zh);  // negative: "true" (or positive: "true") integer: "12"
Fst decimalFields(const Chinese& zh);   // negative or positive, integer fractional_part
// A number alone: tokens { cardinal { <fields> } }, as a counted number begins.
Fst numberToken(const Fst& fields);
// The sign fields read: 负 for a minus, 正 for a plus.
Fst readSignField();
// `integer` reads the integer field (numbers.integer or numbers.counted).
Fst readCardinalFields(const Fst& integer);
Fst readDecimalFields(const Chinese& zh);

}  // namespace textnorm::grammars::zh

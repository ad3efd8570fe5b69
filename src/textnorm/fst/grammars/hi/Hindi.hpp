#pragma once
// The Hindi grammars: what every class file shares, and one function per class.
//
// A class gives the classify grammar one or more "units": a unit reads one stretch of the text
// (a word, or a few words such as "5 kg", "15 अगस्त 1947" or "10:30 बजे") and writes one or
// more tagged tokens for it. The top level (HindiGrammars.cpp) strings units together,
// separated by white space or by punctuation tokens, and picks among competing units by their
// weights (lower wins; a plain word costs `Weights::word`). The class's verbalize part reads
// the driver's rendering of each token it writes and speaks it.
//
// Classify writes numbers in ASCII digits (Devanagari digits and grouping commas, Indian
// "1,00,000" or Western "100,000", read away) and signs and units as written; the verbalize
// grammar holds the readings, so the classify grammar, which runs over the whole text, stays
// small.

#include <string>

#include "textnorm/fst/grammars/common/Generator.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::hi {

using grammarkit::Fst;

// Unit weights. A unit that reads more of the text at once is cheaper than the units it
// replaces together, and more specific readings are cheaper than general ones.
struct Weights {
    static constexpr float word = 1.0F;
    static constexpr float punctuation = 1.0F;
    static constexpr float number = 1.0F;
    static constexpr float range = 0.95F;       // "10-20"
    static constexpr float specific = 0.9F;     // ordinals, decimals, fractions, money, measures, times
    static constexpr float telephone = 0.88F;   // before a range or a cardinal of the same digits
    static constexpr float date = 0.85F;
    static constexpr float mixedWord = 1.1F;    // letters and digits in one word
    static constexpr float phrase = 1.5F;       // a number read with its cue word ("सन् 1947")
    static constexpr float anything = 100.0F;   // the last resort: a word copied as it stands
};

// The number readings of the verbalize grammar, from ASCII digits to words.
struct NumberReadings {
    Fst cardinal;   // "0", or 1 to 16 digits without leading zero: "एक लाख बीस हज़ार"
    Fst digits;     // any digits, one word each: "शून्य शून्य सात"
    Fst integer;    // cardinal, or digit by digit for leading zeros and longer numbers
    Fst upTo99;     // "1" to "99" without leading zero
    Fst year;       // four digits: "1947" -> "उन्नीस सौ सैंतालीस", "2024" -> "दो हज़ार चौबीस"
    Fst ordinal;    // "21" -> "इक्कीसवाँ", "1" -> "पहला" (masculine)
    Fst ordinalFeminine;  // "इक्कीसवीं", "पहली"
    Fst ordinalOblique;   // "इक्कीसवें", "पहले"
    Fst successor;  // a number without leading zero -> the next one, in digits ("9" -> "10")
};

NumberReadings readNumbers(const GeneratorContext& context);

class Hindi {
public:
    explicit Hindi(const GeneratorContext& context);

    const GeneratorContext& context;
    const NumberReadings numbers;

    // Classify-side character classes.
    Fst digit;            // an ASCII or Devanagari digit, written in ASCII
    Fst nonZeroDigit;
    Fst wordChar;         // letters of any script and symbols: no space, digit or punctuation
    Fst punctuationChar;  // what splits from words: ASCII punctuation, dandas, typographic marks
    Fst space;            // white space, read and dropped (one or more)
    Fst optionalSpace;    // zero or more
    Fst integerDigits;    // a whole number as written: "7", "007", "1,00,000" (writes digits only)
    Fst positiveDigits;   // digits without leading zero, copied
    Fst negativeSign;     // "-" or "−", writing nothing
    Fst plusSign;         // "+", writing nothing

    // `ascii` (an acceptor or transducer over ASCII digits) reading Devanagari digits too.
    Fst anyScript(const Fst& ascii) const;
};

// One class: its classify units and the verbalize grammar of its tokens.
struct ClassGrammar {
    Fst classify;
    Fst verbalize;
};

ClassGrammar cardinals(const Hindi& hi);   // cardinals, ordinals, decimals, fractions, ranges
ClassGrammar money(const Hindi& hi);
ClassGrammar measures(const Hindi& hi);
ClassGrammar dates(const Hindi& hi);
ClassGrammar times(const Hindi& hi);
ClassGrammar telephones(const Hindi& hi);
ClassGrammar words(const Hindi& hi);       // plain words, letter-digit words, punctuation
Fst postProcess(const Hindi& hi);

// The fields of the number tokens, written and read, for the classes that hold a number.
// A sign comes first, as negative: "true" or positive: "true".
Fst cardinalFields(const Hindi& hi);  // sign, integer: "12"
Fst decimalFields(const Hindi& hi);   // sign, integer_part fractional_part
Fst fractionFields(const Hindi& hi);  // sign, integer_part numerator denominator
Fst readCardinalFields(const Hindi& hi);
Fst readDecimalFields(const Hindi& hi);
Fst readFractionFields(const Hindi& hi);
// The number group that measures hold (cardinal, decimal or fraction), written and read.
Fst numberGroup(const Hindi& hi);
Fst readNumberGroup(const Hindi& hi);
Fst cardinalToken(const Fst& integerDigits);  // tokens { cardinal { integer } }
Fst wordToken(const std::string& written);                      // tokens { name: "<written>" }, reads nothing

}  // namespace textnorm::grammars::hi

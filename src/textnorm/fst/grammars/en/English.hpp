#pragma once
// The English grammars: what every class file shares, and one function per class.
//
// A class gives the classify grammar one or more "units": a unit reads one stretch of the
// text (a word, or a few words such as "5 kg" or "March 3, 2024") and writes one or more
// tagged tokens for it; the top level (EnglishGrammars.cpp) strings units together, separated
// by white space or by punctuation tokens, and picks among competing units by their weights
// (lower wins; a plain word costs `Weights::word`). The class's verbalize part reads the
// driver's rendering of each token it writes and speaks it.
//
// Classify writes numbers as digits and symbols as written ("$", "kg", "Mar."); the verbalize
// grammar holds the readings, so the classify grammar, which runs over the whole text, stays
// small.

#include <string>

#include "textnorm/fst/grammars/common/Generator.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::en {

using grammarkit::Fst;

// Unit weights. A unit that reads more of the text at once is cheaper than the units it
// replaces together, and more specific readings are cheaper than general ones.
struct Weights {
    static constexpr float word = 1.0F;
    static constexpr float punctuation = 1.0F;
    static constexpr float number = 1.0F;
    static constexpr float specific = 0.9F;      // ordinals, times, telephone numbers, addresses
    static constexpr float mixedWord = 1.1F;     // letters and digits in one word
    static constexpr float phrase = 1.5F;        // two words read together ("in 1984", "Louis XIV")
    static constexpr float anything = 10.0F;     // per character of the last resort: a word copied as it stands
};

// The number readings of the verbalize grammars, from digits to words.
struct NumberReadings {
    Fst cardinal;      // "0", or up to 21 digits without leading zero: "one hundred twenty three"
    Fst digits;        // any digits, one word each: "zero zero seven"
    Fst integer;       // cardinal, or digit by digit for leading zeros and longer numbers
    Fst ordinal;       // "21" -> "twenty first"
    Fst year;          // four digits: "1984" -> "nineteen eighty four", "2005" -> "two thousand five"
    Fst twoDigitYear;  // "05" -> "oh five", "21" -> "twenty one"
    Fst upTo99;        // "1" to "99" without leading zero
    Fst twoDigits;     // "01" to "99": "five", "forty two"
    Fst pluralizeLast; // the last word made plural: "nineties", "hundreds", "thirds"
};

class English {
public:
    explicit English(const GeneratorContext& context);

    const GeneratorContext& context;
    const NumberReadings numbers;

    // Classify-side character classes.
    Fst digit;
    Fst letter;           // ASCII letters
    Fst wordChar;         // letters of any script and symbols: no space, digit or punctuation
    Fst punctuationChar;  // what splits from words: ASCII punctuation and typographic marks
    Fst space;            // white space, read and dropped (one or more)
    Fst optionalSpace;    // zero or more
    Fst integerDigits;    // a whole number as written: "7", "007", "1,234", "1,00,000" (writes digits only)
    Fst valueDigits;      // the digits of a number the readings name: "0", or up to 21 without leading zero
    Fst negativeSign;     // "-" or "−", writing nothing
    Fst positiveDigits;   // digits without leading zero, copied
};

// One class: its classify units, units that may only end the text, and the verbalize grammar
// of its tokens.
struct ClassGrammar {
    Fst classify;
    Fst verbalize;
    Fst textEnd;
};

ClassGrammar cardinals(const English& en);     // cardinal, ordinal, decimal, fraction, ranges
ClassGrammar money(const English& en);
ClassGrammar measures(const English& en);
ClassGrammar dates(const English& en);          // dates, years, decades
ClassGrammar times(const English& en);
ClassGrammar telephones(const English& en);
ClassGrammar electronic(const English& en);
ClassGrammar abbreviations(const English& en);  // abbreviations, titles, standalone symbols
ClassGrammar romanNumerals(const English& en);
ClassGrammar words(const English& en);          // plain words, letter-digit words, punctuation

// The tokens of a number as written before a unit: exactly "1" (or "-1"), and any other number (signed,
// with a decimal part, a fraction, "3 1/2", "½"), each one or more tokens.
struct NumberTokens {
    Fst exactlyOne;
    Fst notOne;
};
NumberTokens numberTokens(const English& en);

// Numbers joined by hyphens, at least `minGroups` of them: each read as a number when all
// have up to three digits ("4-3-3"), else all digit by digit ("978-3-16-148410-0").
Fst numberChain(const English& en, int minGroups);

// Two numbers around a colon that are no clock time, ratio or score: a standard and its part
// and year, "ISO 9899:1999" nine thousand eight hundred ninety nine colon nineteen ninety nine,
// "9945-1:1996".
Fst numbersAroundColon(const English& en);

// The verbalize side of the number fields, for the classes that hold a number.
Fst readNegativeField();
Fst readCardinalFields(const English& en);
Fst readDecimalFields(const English& en);

// The post-process grammar.
Fst postProcess(const English& en);

// Building blocks the class files share.
Fst cardinalToken(const English& en, const Fst& integerDigits);  // tokens { cardinal { integer } }
Fst wordToken(const std::string& spoken);                         // tokens { name: "<spoken>" }, reads nothing

}  // namespace textnorm::grammars::en

#pragma once
// Character classes every language's grammars use, each reading one UTF-8 character and
// writing it unchanged.

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::chars {

using grammarkit::Fst;

Fst digit();         // 0 to 9
Fst nonZeroDigit();  // 1 to 9
// One of the ten decimal digits of a script, `zero` to `zero` + 9 (U+0966 for Devanagari,
// U+FF10 for the full-width digits), read and written as the ASCII digit of the same value.
// Unlike the others here, it changes what it reads.
Fst asciiDigitFrom(char32_t zero);
Fst asciiUpper();
Fst asciiLower();
Fst asciiLetter();
// One Unicode White_Space character (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000): what the driver counts as space.
Fst whiteSpace();
// Any character but white space.
Fst notWhiteSpace();
// The 32 ASCII punctuation marks, "!" to "/", ":" to "@", "[" to "`", "{" to "~".
Fst asciiPunctuation();
// Any character but white space, ASCII digits and ASCII punctuation: letters of any script,
// marks, symbols.
Fst wordChar();
// Marks beyond ASCII that stand apart from words: quotation marks, dashes, inverted question
// and exclamation marks, the ellipsis, currency, degree, percent and section signs, the
// punctuation of Chinese and Japanese text and a few other symbols. The right single quotation mark is not one: it is the apostrophe of «l’eau».
Fst otherMark();
// One ASCII punctuation mark or other mark.
Fst mark();
// A character of a word: anything but white space, digits and marks.
Fst letter();
// A word as the plain-word token takes it: letters, joined by hyphens and apostrophes
// («Ost-West-Achse», «peut-être», «l'eau»), so that the word stays whole when the spoken tokens
// are joined with spaces.
Fst word();

// White space read and not written: one or more, and zero or more.
Fst dropSpaces();
Fst dropOptionalSpaces();

}  // namespace textnorm::grammars::chars

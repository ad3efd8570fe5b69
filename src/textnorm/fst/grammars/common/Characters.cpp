/*
 * Builds small transducers for character classes, most of them from three shared sets: white
 * space, ASCII punctuation and other marks. The negative classes exclude the same strings the
 * positive ones are made of, so editing a set moves a character from one side to the other. The
 * word and space-dropping grammars are then composed from these classes.
 */
#include "textnorm/fst/grammars/common/Characters.hpp"

#include <string>
#include <vector>

namespace textnorm::grammars::chars {

namespace kit = grammarkit;

namespace {

constexpr std::string_view whiteSpaceSet =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    "\u202F\u205F\u3000";
constexpr std::string_view asciiPunctuationSet = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// The right single quotation mark must stay out: letter() excludes this whole set, and «l’eau»
// would no longer be one word.
constexpr std::string_view otherMarkSet =
    "«»„“”‚‘‹›¿¡…–—‐‑‒―·•€£¥¢°‰§¶©®™±×÷²³¹¼½¾′″†‡№。、，！？：；「」『』（）【】";

}  // namespace

Fst digit() { return kit::charRange(U'0', U'9'); }

// Encodes each digit as UTF-8 by hand, up to three bytes, so `zero` + 9 must not pass U+FFFF. With
// `zero` U+0966, value 3 is U+0969: bytes E0 A5 A9, mapped to "3".
Fst asciiDigitFrom(char32_t zero) {
    std::vector<kit::MapEntry> digits;
    for (char32_t value = 0; value < 10; ++value) {
        const char32_t c = zero + value;
        std::string encoded;
        if (c < 0x80) {
            encoded += static_cast<char>(c);
        } else if (c < 0x800) {
            encoded += static_cast<char>(0xC0 | (c >> 6));
            encoded += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            encoded += static_cast<char>(0xE0 | (c >> 12));
            encoded += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (c & 0x3F));
        }
        digits.push_back({encoded, std::string(1, static_cast<char>('0' + value))});
    }
    return kit::stringMap(digits);
}
Fst nonZeroDigit() { return kit::charRange(U'1', U'9'); }
Fst asciiUpper() { return kit::charRange(U'A', U'Z'); }
Fst asciiLower() { return kit::charRange(U'a', U'z'); }
Fst asciiLetter() { return kit::optimize(asciiUpper() | asciiLower()); }
Fst whiteSpace() { return kit::charsOf(whiteSpaceSet); }
Fst notWhiteSpace() { return kit::charsExcept(whiteSpaceSet); }
Fst asciiPunctuation() { return kit::charsOf(asciiPunctuationSet); }

// Unlike letter(), this still takes the other marks, such as «. The static builds the class once;
// callers get a copy.
Fst wordChar() {
    static const Fst word = kit::charsExcept(std::string(whiteSpaceSet) + std::string(asciiPunctuationSet) + "0123456789");
    return word;
}

Fst otherMark() { return kit::charsOf(otherMarkSet); }
Fst mark() { return kit::charsOf(std::string(asciiPunctuationSet) + std::string(otherMarkSet)); }

Fst letter() {
    static const Fst letters = kit::charsExcept(std::string(whiteSpaceSet) + std::string(asciiPunctuationSet) +
                                                std::string(otherMarkSet) + "0123456789");
    return letters;
}

Fst word() {
    // The joiners are marks, which letter() refuses, so one is read only between two runs of
    // letters: "a-b" is a word, "-a", "a-" and "a--b" are not.
    static const Fst letters = kit::optimize(kit::plus(letter()) + kit::closure(kit::charsOf("-‐'") + kit::plus(letter())));
    return letters;
}

// Needs at least one white-space character, so it can serve as a required gap between words; the
// optional form below also accepts empty text.
Fst dropSpaces() { return kit::optimize(kit::plus(kit::remove(whiteSpace()))); }
Fst dropOptionalSpaces() { return kit::optimize(kit::closure(kit::remove(whiteSpace()))); }

}  // namespace textnorm::grammars::chars

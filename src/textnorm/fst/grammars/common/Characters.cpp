#include "textnorm/fst/grammars/common/Characters.hpp"

namespace textnorm::grammars::chars {

namespace kit = grammarkit;

namespace {

constexpr std::string_view whiteSpaceSet =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    "\u202F\u205F\u3000";
constexpr std::string_view asciiPunctuationSet = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr std::string_view otherMarkSet =
    "«»„“”‚‘‹›¿¡…–—‐‑‒―·•€£¥¢°‰§¶©®™±×÷²³¹¼½¾′″†‡№";

}  // namespace

Fst digit() { return kit::charRange(U'0', U'9'); }
Fst nonZeroDigit() { return kit::charRange(U'1', U'9'); }
Fst asciiUpper() { return kit::charRange(U'A', U'Z'); }
Fst asciiLower() { return kit::charRange(U'a', U'z'); }
Fst asciiLetter() { return kit::optimize(asciiUpper() | asciiLower()); }
Fst whiteSpace() { return kit::charsOf(whiteSpaceSet); }
Fst notWhiteSpace() { return kit::charsExcept(whiteSpaceSet); }
Fst asciiPunctuation() { return kit::charsOf(asciiPunctuationSet); }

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

Fst quotedWord() {
    static const Fst word = kit::optimize(kit::optional(kit::charsOf("„“”«‹‚‘¿¡")) + kit::plus(letter()) +
                                          kit::optional(kit::charsOf("“”»›‘…")));
    return word;
}

Fst dropSpaces() { return kit::optimize(kit::plus(kit::remove(whiteSpace()))); }
Fst dropOptionalSpaces() { return kit::optimize(kit::closure(kit::remove(whiteSpace()))); }

}  // namespace textnorm::grammars::chars

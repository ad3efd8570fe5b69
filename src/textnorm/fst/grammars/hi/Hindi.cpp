// The character classes and number forms every Hindi class reads.

#include "textnorm/fst/grammars/hi/Hindi.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;

namespace {

// Marks that end a word as punctuation besides the ASCII ones: the dandas and the typographic
// quotes and dashes.
constexpr std::string_view otherPunctuation = "।॥“”‘’…–—«»。、，！？：；「」『』（）【】";
// Taken out of wordChar below, so that a Devanagari digit is not read as a letter of a word.
constexpr std::string_view devanagariDigits = "०१२३४५६७८९";

}  // namespace

// The context is kept by reference and must outlive this object.
Hindi::Hindi(const GeneratorContext& context) : context(context), numbers(readNumbers(context)) {
    digit = kit::optimize(chars::digit() | chars::asciiDigitFrom(U'\u0966'));
    // Composing after digit means the test sees ASCII: "५" arrives as "5" and passes, "०" arrives
    // as "0" and fails.
    nonZeroDigit = kit::optimize(kit::compose(digit, chars::nonZeroDigit()));
    punctuationChar = kit::optimize(chars::asciiPunctuation() | kit::charsOf(otherPunctuation));
    wordChar = kit::optimize(kit::difference(chars::wordChar(), kit::charsOf(std::string(otherPunctuation) + std::string(devanagariDigits))));
    space = chars::dropSpaces();
    optionalSpace = chars::dropOptionalSpaces();

    const Fst comma = kit::remove(",");
    const Fst pair = digit + digit;
    const Fst triple = pair + digit;
    // One or two digits lead, so "100,000" matches only the Western form, while "1,000" fits both
    // and writes the same "1000".
    const Fst indian = kit::repeat(digit, 1, 2) + kit::closure(comma + pair) + comma + triple;  // 12,34,567
    const Fst western = kit::repeat(digit, 1, 3) + kit::plus(comma + triple);                   // 1,234,567
    integerDigits = kit::optimize(kit::plus(digit) | indian | western);
    positiveDigits = kit::optimize(nonZeroDigit + kit::closure(digit));
    negativeSign = kit::optimize(kit::remove("-") | kit::remove("−"));
    plusSign = kit::remove("+");
}

// The digits become ASCII before `ascii` sees them, so "१5" reaches it as "15". Only digits get
// through the first step: a pattern that needs a separator or letter would match nothing, so
// callers join those outside.
Fst Hindi::anyScript(const Fst& ascii) const { return kit::optimize(kit::compose(kit::closure(digit), ascii)); }

Fst cardinalToken(const Fst& integerDigits) { return tags::token(tags::group("cardinal", tags::field("integer", integerDigits))); }

Fst wordToken(const std::string& written) { return tags::nameToken(kit::insert(written)); }

// Each alternative keeps its own group name, which readNumberGroup matches to choose the reading;
// a kind added here needs its reader there.
Fst numberGroup(const Hindi& hi) {
    return tags::group("cardinal", cardinalFields(hi)) | tags::group("decimal", decimalFields(hi)) |
           tags::group("fraction", fractionFields(hi));
}

Fst readNumberGroup(const Hindi& hi) {
    return tags::readGroup("cardinal", readCardinalFields(hi)) | tags::readGroup("decimal", readDecimalFields(hi)) |
           tags::readGroup("fraction", readFractionFields(hi));
}

}  // namespace textnorm::grammars::hi

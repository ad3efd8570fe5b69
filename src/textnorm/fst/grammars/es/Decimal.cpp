// Decimal numbers: «3,14» → «tres coma catorce», «-0,5», «0,05» → «cero coma cero cinco»,
// «1.234,5»; and a decimal point where the number cannot be a thousands group or a time
// («versión 2.0» → «dos punto cero»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

// The digits after the comma: one or two without a leading zero read as a number
// («catorce»), others digit by digit.
Fst fractionalWords() {
    const Fst asNumber = chars::nonZeroDigit() + kit::optional(chars::digit());
    const Fst others = kit::difference(kit::plus(chars::digit()), asNumber);
    return kit::optimize(kit::compose(asNumber, smallNumberWords(99)) | kit::compose(others, digitWords()));
}

}  // namespace

Fst readPointFraction() { return classes::readPointFraction("punto", digitWords()); }

Fst readCommaFraction() { return kit::insert(" coma ") + tags::readField("fractional_part", fractionalWords()); }

ClassGrammar decimal(const GeneratorContext&) {
    return classes::decimals({.reading = "number",
                              .readComma = readCommaFraction(),
                              .readPoint = readPointFraction(),
                              .numberWords = numberWords(),
                              .outOf = "sobre",
                              .timesTenToThe = "por diez elevado a",
                              .minus = "menos"});
}

}  // namespace textnorm::grammars::es

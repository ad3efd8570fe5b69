// Decimal numbers: «3,14» → «trois virgule quatorze», «0,05» → «zéro virgule zéro cinq»,
// «-0,5», «1 234,5»; a quantity after them («1,5 million» → «un virgule cinq million»); and
// a decimal point where the number cannot be a thousands group («2.0» → «deux point zéro»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

namespace {

// The digits after the comma: leading zeros one by one, then up to three digits as a number
// («virgule quatorze»); longer runs digit by digit.
Fst fractionalWords() {
    static const Fst words = [] {
        const Fst zeros = kit::closure(kit::cross("0", "zéro "));
        const Fst shortNumber = kit::compose(chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, 2), numberWords());
        const Fst allZeros = kit::cross("0", "zéro") + kit::closure(kit::cross("0", " zéro"));
        return kit::optimize(kit::unionOf({zeros + shortNumber, allZeros, kit::weighted(digitWords(4), 0.1F)}));
    }();
    return words;
}

}  // namespace

Fst readPointFraction() { return classes::readPointFraction("point", digitWords()); }

Fst readCommaFraction() { return kit::insert(" virgule ") + tags::readField("fractional_part", fractionalWords()); }

ClassGrammar decimal(const GeneratorContext&) {
    return classes::decimals({.reading = "number",
                              .readComma = readCommaFraction(),
                              .readPoint = readPointFraction(),
                              .numberWords = numberWords(),
                              .outOf = "sur",
                              .timesTenToThe = "fois dix puissance",
                              .minus = "moins"});
}

}  // namespace textnorm::grammars::fr

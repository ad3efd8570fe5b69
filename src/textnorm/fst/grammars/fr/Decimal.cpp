// Decimal numbers: «3,14» → «trois virgule quatorze», «0,05» → «zéro virgule zéro cinq»,
// «-0,5», «1 234,5»; a quantity after them («1,5 million» → «un virgule cinq million»); and
// a decimal point where the number cannot be a thousands group («2.0» → «deux point zéro»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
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

Fst decimalFields() {
    return kit::optimize(kit::optional(tags::negativeSign()) + tags::field("integer_part", writtenInteger()) + kit::remove(",") +
                         tags::field("fractional_part", kit::plus(chars::digit())));
}

Fst pointDecimalFields() {
    // A point before anything but three digits (a thousands group).
    const Fst fraction = kit::optimize(kit::difference(kit::plus(chars::digit()), kit::repeat(chars::digit(), 3, 3)));
    return tags::field("integer_part", numbers::integerDigits(maxDigits)) + kit::remove(".") + tags::fixedField("point", "true") +
           tags::field("fractional_part", fraction);
}

Fst readPointDecimalFields() {
    return tags::readField("integer_part", numberWords()) + tags::readFixedField("point", "true") + kit::insert(" point ") +
           tags::readField("fractional_part", digitWords());
}

Fst readDecimalFields() {
    const Fst negative = tags::readField("negative", kit::cross("true", "moins "));
    return kit::optimize(kit::optional(negative) + tags::readField("integer_part", numberWords()) +
                         kit::insert(" virgule ") + tags::readField("fractional_part", fractionalWords()));
}

ClassGrammar decimal(const GeneratorContext&) {
    const Fst plain = tags::token(tags::group("decimal", decimalFields()));
    const Fst point = kit::weighted(tags::token(tags::group("decimal", pointDecimalFields())), 0.5F);

    const Fst verbalize = tags::readGroup("decimal", readDecimalFields()) |
                          tags::readGroup("decimal", readPointDecimalFields());
    return {{plain, point}, verbalize};
}

}  // namespace textnorm::grammars::fr

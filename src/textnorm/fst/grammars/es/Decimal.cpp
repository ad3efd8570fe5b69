// Decimal numbers: «3,14» → «tres coma catorce», «-0,5», «0,05» → «cero coma cero cinco»,
// «1.234,5»; and a decimal point where the number cannot be a thousands group or a time
// («versión 2.0» → «dos punto cero»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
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
    return tags::readField("integer_part", numberWords()) + tags::readFixedField("point", "true") + kit::insert(" punto ") +
           tags::readField("fractional_part", digitWords());
}

Fst readDecimalFields() {
    return kit::optimize(kit::optional(readNegative()) + tags::readField("integer_part", numberWords()) +
                         kit::insert(" coma ") + tags::readField("fractional_part", fractionalWords()));
}

ClassGrammar decimal(const GeneratorContext&) {
    const Fst plain = tags::token(tags::group("decimal", decimalFields()));
    const Fst point = kit::weighted(tags::token(tags::group("decimal", pointDecimalFields())), 0.5F);

    const Fst verbalize = tags::readGroup("decimal", readDecimalFields()) |
                          tags::readGroup("decimal", readPointDecimalFields());
    return {{plain, point}, verbalize};
}

}  // namespace textnorm::grammars::es

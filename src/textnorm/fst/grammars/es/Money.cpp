// Money: an amount before or after its currency («12,50 €», «€12», «CHF 12.50», «5 $»,
// «12,- €») read with the currency and its cents, the number agreeing with the currency:
// «doce euros con cincuenta céntimos», «una libra», «un millón de euros».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

using money::Currency;

// The amount's fields for one currency, as written without the currency.
Fst amountFields(const Currency& currency) {
    const Fst nonZero = kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"));
    const Fst gender = tags::fixedField("gender", currency.gender);
    const Fst major = kit::unionOf(
        {gender + tags::field("integer_part", kit::accep("1")) + tags::fixedField("currency", currency.singular),
         gender + tags::field("integer_part", kit::compose(writtenInteger(), kit::difference(nonZero, kit::accep("1")))) +
             tags::fixedField("currency", currency.plural)});
    const Fst zero = gender + tags::field("integer_part", kit::accep("0")) + tags::fixedField("currency", currency.plural);
    const Fst separator = kit::remove(kit::charsOf(",."));
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",--") | kit::accep(",00") |
                                    kit::accep(".00"));
    Fst amount = kit::unionOf({major, zero, major + noCents, zero + noCents});
    if (!currency.minorSingular.empty()) {
        // Cents are masculine: «céntimo», «centavo», «penique».
        const Fst masculine = tags::fixedField("gender", "masculine");
        const Fst minor = kit::unionOf(
            {masculine + tags::field("fractional_part", kit::cross("01", "1")) +
                 tags::fixedField("minor_currency", currency.minorSingular),
             masculine + tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required)) +
                 tags::fixedField("minor_currency", currency.minorPlural)});
        amount = kit::unionOf({amount, major + separator + minor, kit::remove("0") + separator + minor});
    }
    return kit::optimize(amount);
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const Fst piece = tags::token(tags::group("money", money::amounts(money::currencies(context), amountFields)));

    return {{piece}, money::readAmounts([](std::string_view field) { return readCountFields(field); }, "con")};
}

}  // namespace textnorm::grammars::es

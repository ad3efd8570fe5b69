// Money: an amount before or after its currency («12,50 €», «€ 12», «CHF 12.50», «5 $»,
// «12,- €») read with the currency and its cents: «zwölf Euro und fünfzig Cent».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

using money::Currency;

// The amount's fields for one currency, as written without the currency.
Fst amountFields(const Currency& currency) {
    const Fst nonZero = kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"));
    const Fst gender = tags::fixedField("gender", currency.gender);
    const Fst major = kit::unionOf(
        {tags::field("integer_part", kit::accep("1")) + gender + tags::fixedField("currency", currency.singular),
         tags::field("integer_part", kit::compose(writtenInteger(), kit::difference(nonZero, kit::accep("1")))) + gender +
             tags::fixedField("currency", currency.plural)});
    const Fst zero = tags::field("integer_part", kit::accep("0")) + tags::fixedField("currency", currency.plural);
    const Fst separator = kit::remove(kit::charsOf(",."));
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",--") | kit::accep(",00") |
                                    kit::accep(".00"));
    Fst amount = kit::unionOf({major, zero, major + noCents, zero + noCents});
    if (!currency.minorSingular.empty()) {
        const Fst minor = kit::unionOf(
            {tags::field("fractional_part", kit::cross("01", "1")) + gender + tags::fixedField("minor_currency", currency.minorSingular),
             tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required)) +
                 tags::fixedField("minor_currency", currency.minorPlural)});
        amount = kit::unionOf({amount, major + separator + minor, kit::remove("0") + separator + minor});
    }
    return kit::optimize(amount);
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const Fst piece = tags::token(tags::group("money", money::amounts(money::currencies(context), amountFields)));

    return {{piece}, money::readAmounts([](std::string_view field) { return readCountFields(field); }, "und")};
}

}  // namespace textnorm::grammars::de

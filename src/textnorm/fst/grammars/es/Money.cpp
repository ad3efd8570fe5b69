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

// The amount's fields for one currency, as written without the currency: the number field and
// the group money.
Fst amountFields(const Currency& currency) {
    const Fst nonZero = kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"));
    const Fst gender = tags::fixedField("gender", currency.gender);
    const auto major = [&](const Fst& fields) {
        return kit::unionOf(
            {classes::numberField(kit::accep("1")) + tags::group("money", gender + tags::fixedField("currency", currency.singular) + fields),
             classes::numberField(kit::compose(writtenInteger(), kit::difference(nonZero, kit::accep("1")))) +
                 tags::group("money", gender + tags::fixedField("currency", currency.plural) + fields),
             classes::numberField(kit::accep("0")) + tags::group("money", gender + tags::fixedField("currency", currency.plural) + fields)});
    };
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",--") | kit::accep(",00") |
                                    kit::accep(".00"));
    Fst amount = major(kit::accep("")) | major(noCents);
    if (!currency.minorSingular.empty()) {
        // Cents are masculine: «céntimo», «centavo», «penique».
        const Fst separator = kit::remove(kit::charsOf(",."));
        const Fst minor = separator + kit::unionOf({tags::field("fractional_part", kit::cross("01", "1")) +
                                                        tags::fixedField("minor_currency", currency.minorSingular),
                                                    tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required)) +
                                                        tags::fixedField("minor_currency", currency.minorPlural)});
        const Fst nonZeroMajor = kit::difference(kit::projectInput(writtenInteger()), kit::accep("0"));
        amount = kit::unionOf({amount, kit::compose(nonZeroMajor + kit::closure(kit::anyChar()), major(minor)),
                               classes::numberField(kit::accep("0")) + tags::group("money", minor)});
    }
    return kit::optimize(amount);
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const Fst piece = tags::token(money::amounts(money::currencies(context), amountFields));

    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst cents = tags::readField("fractional_part", countWords(Form::masculine)) + kit::insert(" ") +
                      tags::readField("minor_currency", text);
    std::vector<classes::NumberTail> tails{{"zero", tags::readGroup("money", cents)}};
    for (const char* gender : {"masculine", "feminine"}) {
        const Fst major = tags::readFixedField("gender", gender) + kit::insert(" ") + tags::readField("currency", text);
        tails.push_back({gender, tags::readGroup("money", major + kit::optional(kit::insert(" con ") + cents))});
    }
    return {{piece}, Fst(), {}, tails};
}

}  // namespace textnorm::grammars::es

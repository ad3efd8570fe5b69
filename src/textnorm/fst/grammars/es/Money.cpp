// Money: an amount before or after its currency («12,50 €», «€12», «CHF 12.50», «5 $»,
// «12,- €», «-21 €») read with the currency and its cents, the number agreeing with the
// currency: «doce euros con cincuenta céntimos», «una libra», «un millón de euros».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

using money::AmountForm;
using money::Currency;

// The ways an amount is written for one currency: one, more, none; with cents or «,-».
std::vector<AmountForm> amountForms(const Currency& currency) {
    const Fst nonZero = kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"));
    const Fst one = classes::numberField(kit::accep("1"));
    const Fst several = classes::numberField(kit::compose(writtenInteger(), kit::difference(nonZero, kit::accep("1"))));
    const Fst zero = classes::numberField(kit::accep("0"));
    const auto named = [&](const std::string& name) {
        return tags::fixedField("currency", name) + tags::fixedField("gender", currency.gender);
    };
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",--") | kit::accep(",00") |
                                    kit::accep(".00"));
    std::vector<AmountForm> forms;
    for (const Fst& cents : {kit::accep(""), noCents}) {
        forms.push_back({one, cents, named(currency.singular)});
        forms.push_back({several, cents, named(currency.plural)});
        forms.push_back({zero, cents, named(currency.plural)});
    }
    for (const auto& [fraction, minor] : money::centsForms(currency)) {
        forms.push_back({one, fraction, named(currency.singular) + minor, true});
        forms.push_back({several, fraction, named(currency.plural) + minor, true});
        // «0,50 €»: the cents alone.
        forms.push_back({zero, fraction, minor, true});
    }
    return forms;
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const std::vector<Currency> currencies = money::currencies(context);
    const Fst piece = tags::token(money::amounts(currencies, amountForms));

    // The token holds the cents before the currency, which is said first: each currency's name
    // is said and then found in its field. The count agrees with the currency; cents are
    // masculine («céntimo», «centavo», «penique»).
    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst cents = tags::readField("fractional_part", smallNumberWords(99, Form::masculine));
    std::vector<classes::NumberTail> tails{{"zero", tags::readGroup("money", cents + kit::insert(" ") + tags::readField("minor_currency", text))}};
    for (const char* gender : {"masculine", "feminine"}) {
        std::vector<Fst> named;
        for (const money::CurrencyName& currency : money::currencyNames(currencies)) {
            if (currency.gender != gender) continue;
            const Fst fields = tags::readFixedField("currency", currency.name) + tags::readFixedField("gender", gender);
            named.push_back(kit::insert(" " + currency.name) + fields);
            for (const Currency& row : currencies) {
                if (row.singular != currency.name && row.plural != currency.name) continue;
                for (const std::string& minor : {row.minorSingular, row.minorPlural}) {
                    if (minor.empty()) continue;
                    named.push_back(kit::insert(" " + currency.name + " con ") + cents + kit::insert(" " + minor) + fields +
                                    tags::readFixedField("minor_currency", minor));
                }
            }
        }
        tails.push_back({gender, tags::readGroup("money", kit::optimize(kit::unionOf(named)))});
    }
    return {{piece}, Fst(), {}, tails};
}

}  // namespace textnorm::grammars::es

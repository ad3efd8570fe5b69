// Money: an amount before or after its currency («12,50 €», «€ 12», «CHF 12.50», «5 $»,
// «12,- €», «-5 €») read with the currency and its cents: «zwölf Euro und fünfzig Cent».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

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
    const auto named = [&](const std::string& name, bool gender) {
        return tags::fixedField("currency", name) + (gender ? tags::fixedField("gender", currency.gender) : kit::accep(""));
    };
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",--") | kit::accep(",00") |
                                    kit::accep(".00"));
    std::vector<AmountForm> forms;
    for (const Fst& cents : {kit::accep(""), noCents}) {
        forms.push_back({one, cents, named(currency.singular, true)});
        forms.push_back({several, cents, named(currency.plural, true)});
        forms.push_back({zero, cents, named(currency.plural, false)});
    }
    for (const auto& [fraction, minor] : money::centsForms(currency)) {
        forms.push_back({one, fraction, named(currency.singular, true) + minor, true});
        forms.push_back({several, fraction, named(currency.plural, true) + minor, true});
        // «0,99 €»: the cents alone.
        forms.push_back({zero, fraction, minor, true});
    }
    return forms;
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const std::vector<Currency> currencies = money::currencies(context);
    const Fst piece = tags::token(money::amounts(currencies, amountForms));

    // The token holds the cents before the currency, which is said first: each currency's name
    // is said and then found in its field. Cents are masculine («ein Cent», «ein Penny»).
    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst cents = tags::readField("fractional_part", smallNumberWords(99, "ein") + kit::insert(masculineMark));
    std::vector<Fst> named;
    for (const money::CurrencyName& currency : money::currencyNames(currencies)) {
        const Fst gender = tags::readFixedField("gender", currency.gender);
        const Fst mark = kit::insert(currency.gender == "feminine" ? feminineMark : masculineMark);
        for (const Currency& row : currencies) {
            if (row.singular != currency.name && row.plural != currency.name) continue;
            const Fst currencyField = tags::readFixedField("currency", currency.name);
            named.push_back(mark + kit::insert(" " + currency.name) + currencyField + kit::optional(gender));
            for (const std::string& minor : {row.minorSingular, row.minorPlural}) {
                if (minor.empty()) continue;
                named.push_back(mark + kit::insert(" " + currency.name + " und ") + cents + kit::insert(" " + minor) + currencyField +
                                kit::optional(gender) + tags::readFixedField("minor_currency", minor));
            }
        }
    }
    return {{piece},
            Fst(),
            {},
            {{"number", tags::readGroup("money", kit::optimize(kit::unionOf(named)))},
             {"zero", tags::readGroup("money", cents + kit::insert(" ") + tags::readField("minor_currency", text))}}};
}

}  // namespace textnorm::grammars::de

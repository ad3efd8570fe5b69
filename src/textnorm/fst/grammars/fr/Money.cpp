// Money: an amount after or before its currency («12,50 €», «12 €», «€ 12», «CHF 12.50»,
// «5 $», «-5 €») read with the currency and its cents: «douze euros et cinquante centimes»,
// «une livre», and «de» after a round number of millions: «un million d'euros».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

namespace {

using money::AmountForm;
using money::Currency;

// The name of a currency after a whole number of millions or more: «de dollars», «d'euros».
std::string ofMillions(const Currency& currency) { return deBefore(currency.plural) + currency.plural; }

// The ways an amount is written for one currency: zero or one, more, whole millions; with
// cents or «,-».
std::vector<AmountForm> amountForms(const Currency& currency) {
    const Fst gender = currency.gender == "feminine" ? tags::fixedField("gender", "feminine") : kit::accep("");
    const Fst zeroOrOne = kit::accep("0") | kit::accep("1");
    const Fst roundMillions = wholeMillions();
    const Fst several = kit::difference(numbers::integerDigits(maxDigits), zeroOrOne | roundMillions);
    const auto number = [](const Fst& digits) { return classes::numberField(kit::compose(writtenInteger(), digits)); };
    const auto named = [&](const std::string& name) { return tags::fixedField("currency", name) + gender; };
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",00") | kit::accep(".00"));
    std::vector<AmountForm> forms;
    for (const Fst& cents : {kit::accep(""), noCents}) {
        forms.push_back({number(zeroOrOne), cents, named(currency.singular)});
        forms.push_back({number(several), cents, named(currency.plural)});
        forms.push_back({number(roundMillions), cents, named(ofMillions(currency))});
    }
    for (const auto& [fraction, minor] : money::centsForms(currency)) {
        forms.push_back({number(kit::accep("1")), fraction, named(currency.singular) + minor, true});
        forms.push_back({number(several), fraction, named(currency.plural) + minor, true});
        forms.push_back({number(roundMillions), fraction, named(ofMillions(currency)) + minor, true});
        // «0,50 €» is fifty cents alone.
        forms.push_back({classes::numberField(kit::accep("0")), fraction, minor, true});
    }
    return forms;
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const std::vector<Currency> currencies = money::currencies(context);
    const Fst piece = tags::token(money::amounts(currencies, amountForms));

    // The token holds the cents before the currency, which is said first: each currency's name
    // is said and then found in its field.
    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst cents = tags::readField("fractional_part", kit::compose(numbers::integerDigits(2), numberWords()));
    std::vector<Fst> masculine;
    std::vector<Fst> feminine;
    for (const Currency& row : currencies) {
        const bool isFeminine = row.gender == "feminine";
        const Fst gender = isFeminine ? tags::readFixedField("gender", "feminine") : kit::accep("");
        for (const std::string& name : {row.singular, row.plural, ofMillions(row)}) {
            const Fst fields = tags::readFixedField("currency", name) + gender;
            std::vector<Fst>& named = isFeminine ? feminine : masculine;
            named.push_back(kit::insert(" " + name) + fields);
            for (const std::string& minor : {row.minorSingular, row.minorPlural}) {
                if (minor.empty()) continue;
                named.push_back(kit::insert(" " + name + " et ") + cents + kit::insert(" " + minor) + fields +
                                tags::readFixedField("minor_currency", minor));
            }
        }
    }
    return {{piece},
            Fst(),
            {},
            {{"number", tags::readGroup("money", kit::optimize(kit::unionOf(masculine)))},
             {"feminine", tags::readGroup("money", kit::optimize(kit::unionOf(feminine)))},
             {"zero", tags::readGroup("money", cents + kit::insert(" ") + tags::readField("minor_currency", text))}}};
}

}  // namespace textnorm::grammars::fr

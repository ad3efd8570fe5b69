// Money: an amount after or before its currency («12,50 €», «12 €», «€ 12», «CHF 12.50»,
// «5 $») read with the currency and its cents: «douze euros et cinquante centimes», «une livre»,
// and «de» after a round number of millions: «un million d'euros».

#include "textnorm/fst/grammars/common/Money.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

namespace {

using money::Currency;

// The amount's fields for one currency, as written without the currency: the number field and
// the group money.
Fst amountFields(const Currency& currency) {
    const Fst gender = currency.gender == "feminine" ? tags::fixedField("gender", "feminine") : kit::accep("");
    const Fst digits = numbers::integerDigits(maxDigits);
    const Fst zeroOrOne = kit::accep("0") | kit::accep("1");
    // A whole number of millions or more takes «de»: «deux millions de dollars».
    const Fst roundMillions = wholeMillions();
    const Fst several = kit::difference(digits, zeroOrOne | roundMillions);
    const std::string of = deBefore(currency.plural);
    const auto majorFrom = [&](const Fst& lowest, const Fst& fields) {
        const auto money = [&](const std::string& name) { return tags::group("money", gender + tags::fixedField("currency", name) + fields); };
        return kit::unionOf({classes::numberField(lowest) + money(currency.singular),
                             classes::numberField(kit::compose(writtenInteger(), several)) + money(currency.plural),
                             classes::numberField(kit::compose(writtenInteger(), roundMillions)) + money(of + currency.plural)});
    };
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",00") | kit::accep(".00"));
    Fst amount = majorFrom(zeroOrOne, kit::accep("")) | majorFrom(zeroOrOne, noCents);
    if (!currency.minorSingular.empty()) {
        const Fst separator = kit::remove(kit::charsOf(",."));
        const Fst minor = separator + kit::unionOf({tags::field("fractional_part", kit::cross("01", "1")) +
                                                        tags::fixedField("minor_currency", currency.minorSingular),
                                                    tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required)) +
                                                        tags::fixedField("minor_currency", currency.minorPlural)});
        // «0,50 €» is fifty cents alone.
        amount = kit::unionOf({amount, majorFrom(kit::accep("1"), minor), classes::numberField(kit::accep("0")) + tags::group("money", minor)});
    }
    return kit::optimize(amount);
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const Fst piece = tags::token(money::amounts(money::currencies(context), amountFields));

    const Fst text = kit::plus(kit::charsExcept("\""));
    const Fst cents = tags::readField("fractional_part", numberWords()) + kit::insert(" ") + tags::readField("minor_currency", text);
    const Fst major = kit::insert(" ") + tags::readField("currency", text) + kit::optional(kit::insert(" et ") + cents);
    return {{piece},
            Fst(),
            {},
            {{"number", tags::readGroup("money", major)},
             {"feminine", tags::readGroup("money", tags::readFixedField("gender", "feminine") + major)},
             {"zero", tags::readGroup("money", cents)}}};
}

}  // namespace textnorm::grammars::fr

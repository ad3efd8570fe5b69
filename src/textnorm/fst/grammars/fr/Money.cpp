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

// The amount's fields for one currency, as written without the currency.
Fst amountFields(const Currency& currency) {
    const Fst gender = currency.gender == "feminine" ? tags::fixedField("gender", "feminine") : kit::accep("");
    const Fst digits = numbers::integerDigits(maxDigits);
    const Fst zeroOrOne = kit::accep("0") | kit::accep("1");
    // A whole number of millions or more takes «de»: «deux millions de dollars».
    const Fst roundMillions = wholeMillions();
    const Fst several = kit::difference(digits, zeroOrOne | roundMillions);
    const std::string of = deBefore(currency.plural);
    const auto majorFrom = [&](const Fst& lowest) {
        return kit::unionOf(
        {gender + tags::field("integer_part", lowest) + tags::fixedField("currency", currency.singular),
         gender + tags::field("integer_part", kit::compose(writtenInteger(), several)) +
             tags::fixedField("currency", currency.plural),
         gender + tags::field("integer_part", kit::compose(writtenInteger(), roundMillions)) +
             tags::fixedField("currency", of + currency.plural)});
    };
    const Fst major = majorFrom(zeroOrOne);
    // «0,50 €» is fifty cents alone.
    const Fst majorBeforeCents = majorFrom(kit::accep("1"));
    const Fst separator = kit::remove(kit::charsOf(",."));
    const Fst noCents = kit::remove(kit::accep(",-") | kit::accep(",–") | kit::accep(",00") | kit::accep(".00"));
    Fst amount = major | (major + noCents);
    if (!currency.minorSingular.empty()) {
        const Fst minor = kit::unionOf(
            {tags::field("fractional_part", kit::cross("01", "1")) + tags::fixedField("minor_currency", currency.minorSingular),
             tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required)) +
                 tags::fixedField("minor_currency", currency.minorPlural)});
        amount = kit::unionOf({amount, majorBeforeCents + separator + minor, kit::remove("0") + separator + minor});
    }
    return kit::optimize(amount);
}

}  // namespace

ClassGrammar money(const GeneratorContext& context) {
    const Fst piece = tags::token(tags::group("money", money::amounts(money::currencies(context), amountFields)));

    return {{piece}, money::readAmounts([](std::string_view field) { return readCountFields(field); }, "et")};
}

}  // namespace textnorm::grammars::fr

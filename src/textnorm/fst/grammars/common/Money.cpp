/*
 * Turns a currency table into the classify transducer for amounts of money. Each row becomes a
 * Currency, a language's callback gives the forms of its amounts, with centsForms at hand for the
 * cents, and amounts joins each form with the currency's sign on either side. currencyNames
 * gathers the names for the reading side.
 */
#include "textnorm/fst/grammars/common/Money.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::money {

namespace kit = grammarkit;

std::vector<Currency> currencies(const GeneratorContext& context, const std::string& table) {
    std::vector<Currency> out;
    for (auto row : context.rows(table, 4)) {
        // Pads a row of four or five columns with empty strings and cuts one longer than six, so
        // that the indexes up to 5 below exist.
        row.resize(6);
        out.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
    }
    return out;
}

std::vector<CentsForm> centsForms(const Currency& currency) {
    if (currency.minorSingular.empty()) return {};
    const Fst separator = kit::remove(kit::charsOf(",."));
    const Fst oneCent = separator + tags::field("fractional_part", kit::cross("01", "1"));
    // Two digits are required: «,05» gives "5", but «,5» and «,00» match neither form.
    const Fst cents = separator + tags::field("fractional_part", numbers::numberRange(2, 99, numbers::Padding::required));
    return {{oneCent, tags::fixedField("minor_currency", currency.minorSingular)},
            {cents, tags::fixedField("minor_currency", currency.minorPlural)}};
}

Fst amounts(const std::vector<Currency>& currencies, const std::function<std::vector<AmountForm>(const Currency&)>& forms) {
    const Fst open = kit::insert("money { ");
    const Fst close = kit::insert("} ");
    const Fst spaces = chars::dropOptionalSpaces();
    std::vector<Fst> all;
    for (const Currency& currency : currencies) {
        const Fst written = kit::remove(currency.written);
        for (const AmountForm& form : forms(currency)) {
            // The group opens here only if the cents write into it; otherwise it opens with the
            // currency's fields, so each path writes one opening and one closing.
            const Fst cents = form.hasCents ? open + form.cents : form.cents;
            const Fst fields = form.hasCents ? form.currency + close : open + form.currency + close;
            all.push_back(form.number + cents + spaces + written + fields);
            // The sign comes first in the text but its fields still come last: «€ 12,50» writes
            // the number 12, then the cents, then the currency.
            all.push_back(written + spaces + form.number + cents + fields);
        }
    }
    return kit::optional(tags::negativeSign()) + kit::unionOf(all);
}

std::vector<CurrencyName> currencyNames(const std::vector<Currency>& currencies) {
    std::vector<CurrencyName> names;
    const auto add = [&names](const std::string& name, const std::string& gender) {
        for (const CurrencyName& known : names) {
            // A name equal in singular and plural is kept once, but the same name with another
            // gender gets its own entry.
            if (known.name == name && known.gender == gender) return;
        }
        names.push_back({name, gender});
    };
    for (const Currency& currency : currencies) {
        add(currency.singular, currency.gender);
        add(currency.plural, currency.gender);
    }
    return names;
}

}  // namespace textnorm::grammars::money

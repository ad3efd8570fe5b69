#pragma once
// Money in languages that write an amount before or after its currency sign or code
// («12,50 €», «€ 12», «CHF 12.50»), from a table of the language's currencies.
//
// A language says how an amount is written and which fields it writes for one currency
// (the count as the number field, the cents and the currency's name in the right number in the
// group money); amounts() puts each currency's sign before and after them. The verbalize side
// reads the fields with the language's words.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Generator.hpp"

namespace textnorm::grammars::money {

using grammarkit::Fst;

// One row of a currency table: "written<TAB>gender<TAB>singular<TAB>plural[<TAB>minor
// singular<TAB>minor plural]"; an empty minor singular means the currency has no cents.
struct Currency {
    std::string written;
    std::string gender;
    std::string singular;
    std::string plural;
    std::string minorSingular;
    std::string minorPlural;
};
std::vector<Currency> currencies(const GeneratorContext& context, const std::string& table = "currencies.tsv");

// A currency's cents after a comma or point, each with the fields they write: «,01» into
// fractional_part "1" with the minor unit in the singular, «,02»–«,99» with it in the plural.
// None for a currency without cents.
struct CentsForm {
    Fst fraction;  // the separator and the field fractional_part
    Fst minor;     // the field minor_currency
};
std::vector<CentsForm> centsForms(const Currency& currency);

// One way an amount is written for a currency: `number` reads its whole part into the number
// field («12», «1.000»), `cents` what follows before the currency («,50» into the field
// fractional_part, or «,-» into nothing; accep("") for nothing), and `currency` writes the fields
// that name the currency in the number the amount asks for (currency, gender, minor_currency).
struct AmountForm {
    Fst number;
    Fst cents;
    Fst currency;
    bool hasCents = false;  // `cents` writes fields: the group opens before them
};
// Each currency's amounts: its forms with the currency as written before or after them (white
// space between them optional) and a minus sign before: the token's fields [negative] number
// money { [fractional_part …] currency … }, in that order whatever the order of the text. The
// currency's fields are written once its sign is read, so that an amount's digits take one path
// with every other number's and its cents with every currency's.
Fst amounts(const std::vector<Currency>& currencies, const std::function<std::vector<AmountForm>(const Currency&)>& forms);

// The names a currency is written with in the group money, each with its gender (for the
// reader, which says the currency before the cents that the token holds first).
struct CurrencyName {
    std::string name;
    std::string gender;
};
std::vector<CurrencyName> currencyNames(const std::vector<Currency>& currencies);

}  // namespace textnorm::grammars::money

#pragma once
// Money in languages that write an amount before or after its currency sign or code
// («12,50 €», «€ 12», «CHF 12.50»), from a table of the language's currencies.
//
// A language says how an amount is written and which fields it writes for one currency
// (the count as the number field, the currency's name in the right number and the cents in the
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

// For each currency, the amount that `amountFields` reads and the currency as written, in
// either order, with optional white space between them, and a minus sign before them: the
// union of the fields («-5 €» negative: "true" and the amount's fields), without the token
// frame.
Fst amounts(const std::vector<Currency>& currencies, const std::function<Fst(const Currency&)>& amountFields);

}  // namespace textnorm::grammars::money

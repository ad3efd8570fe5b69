#include "textnorm/fst/grammars/common/Money.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::money {

namespace kit = grammarkit;

std::vector<Currency> currencies(const GeneratorContext& context, const std::string& table) {
    std::vector<Currency> out;
    for (auto row : context.rows(table, 4)) {
        row.resize(6);
        out.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
    }
    return out;
}

Fst amounts(const std::vector<Currency>& currencies, const std::function<Fst(const Currency&)>& amountFields) {
    std::vector<Fst> forms;
    for (const Currency& currency : currencies) {
        const Fst written = kit::remove(currency.written);
        const Fst amount = amountFields(currency);
        forms.push_back(amount + chars::dropOptionalSpaces() + written);
        forms.push_back(written + chars::dropOptionalSpaces() + amount);
    }
    return kit::optional(tags::negativeSign()) + kit::unionOf(forms);
}

}  // namespace textnorm::grammars::money

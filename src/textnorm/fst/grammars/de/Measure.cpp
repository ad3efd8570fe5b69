// Measures: a number and a unit («5 km», «1 h», «2,5 kg», «-3 °C», «50 %», «120 km/h»),
// the unit in the singular after 1 and the number agreeing with it («eine Stunde»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

ClassGrammar measure(const GeneratorContext& context) {
    // Counts written as one, and all others.
    const Fst one = kit::optional(kit::charsOf("-−")) + kit::accep("1");
    const Fst anyText = kit::closure(kit::anyChar());
    const Fst other = kit::difference(anyText, one);

    std::vector<Fst> forms;
    for (const auto& row : context.rows("units.tsv", 4)) {
        const std::string& gender = row[1];
        const Fst unit = chars::dropOptionalSpaces() + kit::remove(row[0]);
        const Fst count = tags::group("cardinal", countFields(gender));
        forms.push_back(kit::compose(one, count) + unit + tags::fixedField("units", row[2]));
        forms.push_back(kit::compose(other, count) + unit + tags::fixedField("units", row[3]));
        forms.push_back(tags::group("decimal", decimalFields() | pointDecimalFields()) + unit + tags::fixedField("units", row[3]));
    }
    const Fst piece = tags::token(tags::group("measure", kit::unionOf(forms)));

    const Fst number = tags::readGroup("cardinal", readCountFields()) | tags::readGroup("decimal", readDecimalFields() | readPointDecimalFields());
    const Fst verbalize = tags::readGroup(
        "measure", number + kit::insert(" ") + tags::readField("units", kit::plus(kit::charsExcept("\""))));
    return {{piece}, verbalize};
}

}  // namespace textnorm::grammars::de

// Measures: a number and a unit («5 km», «2,5 kg», «-3 °C», «50 %», «120 km/h»), the unit in
// the singular below two («1,5 kilogramme») and the number agreeing with a feminine unit
// («une tonne», «vingt et une heures»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar measure(const GeneratorContext& context) {
    const Fst sign = kit::optional(kit::charsOf("-−"));
    const Fst anyText = kit::closure(kit::anyChar());
    // Counts below two, as written: 0 and 1, and decimals from 0 to 1,99….
    const Fst belowTwo = sign + (kit::accep("0") | kit::accep("1"));
    const Fst decimalBelowTwo = sign + (kit::accep("0") | kit::accep("1")) + kit::charsOf(",.") + kit::plus(chars::digit());
    // Whole millions take «de»: «deux millions de kilomètres».
    const Fst millions = sign + kit::projectInput(kit::compose(writtenInteger(), wholeMillions()));
    const Fst other = kit::difference(anyText, belowTwo | millions);
    const Fst otherDecimal = kit::difference(anyText, decimalBelowTwo);

    std::vector<Fst> forms;
    for (const auto& row : context.rows("units.tsv", 4)) {
        const std::string& gender = row[1];
        const Fst unit = chars::dropOptionalSpaces() + kit::remove(row[0]);
        const Fst count = tags::group("cardinal", countFields(gender));
        const Fst decimal = tags::group("decimal", decimalFields() | pointDecimalFields());
        forms.push_back(kit::compose(belowTwo, count) + unit + tags::fixedField("units", row[2]));
        forms.push_back(kit::compose(other, count) + unit + tags::fixedField("units", row[3]));
        forms.push_back(kit::compose(millions, count) + unit + tags::fixedField("units", deBefore(row[3]) + row[3]));
        forms.push_back(kit::compose(decimalBelowTwo, decimal) + unit + tags::fixedField("units", row[2]));
        forms.push_back(kit::compose(otherDecimal, decimal) + unit + tags::fixedField("units", row[3]));
    }
    const Fst piece = tags::token(tags::group("measure", kit::unionOf(forms)));

    const Fst number = tags::readGroup("cardinal", readCountFields()) | tags::readGroup("decimal", readDecimalFields() | readPointDecimalFields());
    const Fst verbalize = tags::readGroup(
        "measure", number + kit::insert(" ") + tags::readField("units", kit::plus(kit::charsExcept("\""))));
    return {{piece}, verbalize};
}

}  // namespace textnorm::grammars::fr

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
    // Counts below two, as written: 0 and 1, and decimals from 0 to 1,99….
    const Fst belowTwo = sign + (kit::accep("0") | kit::accep("1"));
    const Fst decimalBelowTwo = belowTwo + kit::charsOf(",.") + kit::plus(chars::digit());
    return classes::measures(context,
                             {.singularCounts = belowTwo,
                              .singularDecimals = decimalBelowTwo,
                              // Whole millions take «de»: «deux millions de kilomètres».
                              .afterMillions = [](const std::string& plural) { return deBefore(plural) + plural; }},
                             {.countReading = [](std::string_view gender) { return std::string(gender == "feminine" ? "feminine" : "number"); },
                              .readGender = [](std::string_view gender) { return tags::readFixedField("gender", gender); },
                              .decimalReading = "number",
                              .readComma = readCommaFraction(),
                              .readPoint = readPointFraction()});
}

}  // namespace textnorm::grammars::fr

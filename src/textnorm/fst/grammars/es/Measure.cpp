// Measures: a number and a unit («5 km», «1 h», «2,5 kg», «-3 °C», «50 %», «120 km/h»), the
// unit in the singular after 1 and the number agreeing with it («una hora», «veintiún
// kilómetros», «doscientas toneladas»).

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

ClassGrammar measure(const GeneratorContext& context) {
    const Fst one = kit::optional(kit::charsOf("-−")) + kit::accep("1");
    return classes::measures(context, {.singularCounts = one, .singularDecimals = Fst()},
                             {.countReading = [](std::string_view gender) { return std::string(gender); },
                              .readGender = [](std::string_view gender) { return tags::readFixedField("gender", gender); },
                              .decimalReading = "number",
                              .readComma = readCommaFraction(),
                              .readPoint = readPointFraction()});
}

}  // namespace textnorm::grammars::es

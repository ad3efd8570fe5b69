// Measures: a number and a unit («5 km», «1 h», «2,5 kg», «-3 °C», «50 %», «120 km/h»), the
// unit in the singular after 1 and the number agreeing with it («una hora», «veintiún
// kilómetros», «doscientas toneladas»).

#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

ClassGrammar measure(const GeneratorContext& context) {
    return classes::measures(context, {[](std::string_view gender) { return countFields(gender); }, readCountFields()},
                             readDecimalFields() | readPointDecimalFields());
}

}  // namespace textnorm::grammars::es

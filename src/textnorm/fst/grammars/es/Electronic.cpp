// E-mail and web addresses: «info@ejemplo.es» → «info arroba ejemplo punto es».

#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

ClassGrammar electronic(const GeneratorContext&) {
    const electronic::SpokenMarks marks{"arroba", "punto", "barra", "dos puntos", "guion", "guion bajo",
                                        {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"}};
    return classes::electronicAddresses(marks);
}

}  // namespace textnorm::grammars::es

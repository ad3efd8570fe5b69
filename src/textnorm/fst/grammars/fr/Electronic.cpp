// E-mail and web addresses: «info@exemple.fr» → «info arobase exemple point fr».

#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

ClassGrammar electronic(const GeneratorContext&) {
    const electronic::SpokenMarks marks{"arobase", "point", "barre oblique", "deux-points", "tiret", "tiret bas",
                                        {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"}};
    return classes::electronicAddresses(marks);
}

}  // namespace textnorm::grammars::fr

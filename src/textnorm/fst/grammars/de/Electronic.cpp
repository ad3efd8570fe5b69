// E-mail and web addresses: «info@beispiel.de» → «info at beispiel Punkt de».

#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

ClassGrammar electronic(const GeneratorContext&) {
    const electronic::SpokenMarks marks{"at", "Punkt", "Schrägstrich", "Doppelpunkt", "Bindestrich", "Unterstrich",
                                        {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"}};
    return classes::electronicAddresses(marks);
}

}  // namespace textnorm::grammars::de

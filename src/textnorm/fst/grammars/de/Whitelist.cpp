// Abbreviations and symbols read as words: «z. B.» → «zum Beispiel», «Dr.» → «Doktor»,
// «S. 12» → «Seite zwölf», «&» → «und».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

ClassGrammar whitelist(const GeneratorContext& context) {
    const classes::Whitelist common = classes::whitelist(context, chars::dropSpaces());
    return {{common.abbreviations, common.beforeNumber, common.symbols}, Fst(), common.stops};
}

}  // namespace textnorm::grammars::de

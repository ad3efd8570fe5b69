// Abbreviations and symbols read as words: «z. B.» → «zum Beispiel», «Dr.» → «Doktor»,
// «S. 12» → «Seite zwölf», «&» → «und».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

ClassGrammar whitelist(const GeneratorContext& context) {
    const Fst abbreviations = tags::nameToken(context.table("abbreviations.tsv"));
    const Fst beforeNumber = tags::nameToken(context.table("abbreviations_before_number.tsv")) + chars::dropSpaces() +
                             tags::token(tags::group("cardinal", cardinalFields()));
    // A symbol read as a word costs a little less than the same mark kept as it is.
    const Fst symbols = kit::weighted(tags::nameToken(context.table("symbols.tsv")), -0.1F);
    return {{abbreviations, beforeNumber, symbols}, Fst()};
}

}  // namespace textnorm::grammars::de

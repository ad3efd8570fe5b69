// Abbreviations and symbols read as words: «p. ex.» → «par exemple», «Mme» → «Madame»,
// «M. Dupont» → «Monsieur Dupont», «p. 12» → «page douze», «&» → «et».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar whitelist(const GeneratorContext& context) {
    const Fst abbreviations = tags::nameToken(context.table("abbreviations.tsv"));
    const Fst beforeNumber = tags::nameToken(context.table("abbreviations_before_number.tsv")) + chars::dropOptionalSpaces() +
                             tags::token(tags::group("cardinal", cardinalFields()));
    // «M.» and «MM.» are titles only before a name; elsewhere the point may end a sentence.
    const Fst name = tags::nameToken((chars::asciiUpper() | kit::charsOf("ÀÂÉÈÊÎÔÛÇ")) + kit::closure(chars::letter()));
    const Fst titles = tags::nameToken(kit::stringMap({{"M.", "Monsieur"}, {"MM.", "Messieurs"}})) + chars::dropSpaces() + name;
    // A symbol read as a word costs a little less than the same mark kept as it is.
    const Fst symbols = kit::weighted(tags::nameToken(context.table("symbols.tsv")), -0.1F);
    return {{abbreviations, beforeNumber, titles, symbols}, Fst()};
}

}  // namespace textnorm::grammars::fr

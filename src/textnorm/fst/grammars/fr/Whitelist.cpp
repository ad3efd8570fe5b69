// Abbreviations and symbols read as words: «p. ex.» → «par exemple», «Mme» → «Madame»,
// «M. Dupont» → «Monsieur Dupont», «p. 12» → «page douze», «&» → «et».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar whitelist(const GeneratorContext& context) {
    const classes::Whitelist common = classes::whitelist(context, chars::dropOptionalSpaces());
    // «M.» and «MM.» are titles only before a name; elsewhere the point may end a sentence.
    const Fst name = tags::nameToken((chars::asciiUpper() | kit::charsOf("ÀÂÉÈÊÎÔÛÇ")) + kit::closure(chars::letter()));
    const Fst titles = tags::nameToken(kit::stringMap({{"M.", "Monsieur"}, {"MM.", "Messieurs"}})) + chars::dropSpaces() + name;
    return {{common.abbreviations, common.beforeNumber, titles, common.symbols}, Fst(), common.stops};
}

std::vector<Fst> sentenceOpenings() {
    const Fst capitalized = (chars::asciiUpper() | kit::charsOf("ÀÂÉÈÊÎÔÛÇ")) + kit::closure(kit::anyChar());
    return {tags::nameToken(kit::optimize(kit::compose(capitalized, chars::word())))};
}

}  // namespace textnorm::grammars::fr

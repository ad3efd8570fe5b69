// Abbreviations and symbols read as words: «Sr.» → «señor», «p. ej.» → «por ejemplo»,
// «pág. 12» → «página doce», «D. Juan» → «don Juan», «&» → «y».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

ClassGrammar whitelist(const GeneratorContext& context) {
    const classes::Whitelist common = classes::whitelist(context, chars::dropOptionalSpaces());
    // «D.» and «Dña.» are «don» and «doña» only before a name; elsewhere «D.» is an initial.
    const Fst capitalized = kit::optimize((chars::asciiUpper() | kit::charsOf("ÁÉÍÓÚÑ")) + kit::closure(chars::letter()));
    const Fst titles = tags::nameToken(kit::stringMap({{"D.", "don"}, {"Dña.", "doña"}, {"Dª", "doña"}})) +
                       chars::dropSpaces() + tags::nameToken(capitalized);
    // … but after a name it is an initial: «dijo Juan D. Pérez». A capitalized word that
    // starts the text may be any word: «Vino D. Juan» is don Juan.
    const Fst before = (tags::nameToken(kit::plus(chars::letter())) + chars::dropSpaces()) |
                       (tags::nameToken(kit::accep(",")) + chars::dropOptionalSpaces());
    const Fst initial = before + tags::nameToken(capitalized) + chars::dropSpaces() + tags::nameToken(kit::accep("D.")) +
                        chars::dropSpaces() + tags::nameToken(capitalized);
    return {{common.abbreviations, common.beforeNumber, titles, initial, common.symbols}, Fst(), common.stops};
}

std::vector<Fst> sentenceOpenings() {
    const Fst capitalized = (chars::asciiUpper() | kit::charsOf("ÁÉÍÓÚÑ")) + kit::closure(kit::anyChar());
    return {tags::nameToken(kit::optimize(kit::compose(capitalized, chars::word())))};
}

}  // namespace textnorm::grammars::es

// Words and marks, kept as they are: every text has a reading made of them and the runs of
// digits of the cardinal class.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

ClassGrammar word(const GeneratorContext&) {
    const Fst anyBytes = kit::plus(kit::copyByte([](unsigned char) { return true; }));
    return {{tags::nameToken(chars::quotedWord()), tags::nameToken(chars::mark())}, tags::readField("name", anyBytes)};
}

}  // namespace textnorm::grammars::es

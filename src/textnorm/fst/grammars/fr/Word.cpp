// Words and marks, kept as they are: every text has a reading made of them and the runs of
// digits of the cardinal class. A mark kept as it is costs a little more than a piece that
// reads it («½» ein halb).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar word(const GeneratorContext&) {
    return {{tags::nameToken(chars::word()), kit::weighted(tags::nameToken(chars::mark()), 0.1F)}, tags::readField("name", tags::fieldText())};
}

}  // namespace textnorm::grammars::fr

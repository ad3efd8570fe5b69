// Ranges: two ends joined by a dash, «5-10», «5–10 kg», «14-16 h», «10:00–12:00», read with
// «a» between them: «cinco a diez kilogramos».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends) {
    const Fst dash = chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–—")) + chars::dropOptionalSpaces();
    return kit::unionOf(starts) + dash + tags::nameToken(kit::insert("a")) + kit::unionOf(ends);
}

}  // namespace textnorm::grammars::es

// Ranges: two ends joined by a dash, «5-10», «5–10 kg», «14-16 Uhr», «10:00–12:00», read with
// «bis» between them: «fünf bis zehn Kilogramm».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends) {
    const Fst dash = chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–—")) + chars::dropOptionalSpaces();
    return kit::unionOf(starts) + dash + tags::nameToken(kit::insert("bis")) + kit::unionOf(ends);
}

}  // namespace textnorm::grammars::de

#include "textnorm/fst/grammars/common/Chunks.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::chunks {

namespace kit = grammarkit;

Fst spacedText(const std::vector<Fst>& units, const Fst& punctuation, float fallbackWeight) {
    std::vector<Fst> starting;
    starting.reserve(units.size() + 1);
    for (const Fst& unit : units) starting.push_back(kit::writeAfterFirstByte(unit));
    starting.push_back(kit::writeAfterFirstByte(kit::weighted(tags::nameToken(kit::plus(chars::notWhiteSpace())), fallbackWeight)));
    const Fst unit = kit::optimize(kit::unionOf(starting));
    const Fst mark = kit::optimize(kit::writeAfterFirstByte(punctuation));

    const Fst chunk = kit::plus(mark) | (kit::closure(mark) + unit + kit::closure(kit::plus(mark) + unit) + kit::closure(mark));
    return kit::optimize(chars::dropOptionalSpaces() + kit::optional(chunk + kit::closure(chars::dropSpaces() + chunk)) +
                         chars::dropOptionalSpaces());
}

}  // namespace textnorm::grammars::chunks

#include "textnorm/fst/grammars/common/Chunks.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::chunks {

namespace kit = grammarkit;

Fst spacedText(const std::vector<Fst>& units, const Fst& punctuation, float fallbackWeight, const Fst& lastUnits) {
    std::vector<Fst> starting;
    starting.reserve(units.size() + 1);
    for (const Fst& unit : units) starting.push_back(kit::writeOnRead(kit::optimize(unit)));
    starting.push_back(kit::writeAfterFirstByte(tags::nameToken(kit::plus(kit::weighted(chars::notWhiteSpace(), fallbackWeight)))));
    const Fst unit = kit::optimize(kit::unionOf(starting));
    const Fst mark = kit::optimize(kit::writeAfterFirstByte(punctuation));

    const Fst someUnits = kit::closure(mark) + unit + kit::closure(kit::plus(mark) + unit);
    const Fst chunk = kit::plus(mark) | (someUnits + kit::closure(mark));
    Fst chunks = chunk + kit::closure(chars::dropSpaces() + chunk);
    if (lastUnits.stateCount() > 0) {
        const Fst last = kit::writeOnRead(kit::optimize(lastUnits));
        const Fst lastChunk = (someUnits + kit::plus(mark) + last) | (kit::closure(mark) + last);
        chunks = (chunks + kit::optional(chars::dropSpaces() + lastChunk)) | lastChunk;
    }
    return kit::optimize(chars::dropOptionalSpaces() + kit::optional(chunks) + chars::dropOptionalSpaces());
}

}  // namespace textnorm::grammars::chunks

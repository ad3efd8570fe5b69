#pragma once
// The in-memory form of a grammar: every state's final weight and the start of its arcs, and
// all arcs in one array, each state's arcs together and sorted by input label (input-epsilon
// arcs first). Seen only by the loader and the engine; callers hold a GrammarRef.

#include <cstdint>
#include <limits>
#include <vector>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst {

class Grammar {
public:
    // As the OpenFst file stores it: 16 bytes, labels 0 to 255, 0 for epsilon.
    struct Arc {
        std::int32_t ilabel;
        std::int32_t olabel;
        float weight;
        std::int32_t target;
    };

    std::int32_t start = 0;
    std::vector<float> finals;           // per state; positive infinity when not final
    std::vector<std::uint32_t> arcBegin;  // per state, plus one past the last
    std::vector<Arc> arcs;

    // True for a state that is not final and has exactly one arc, an input-epsilon one: a link
    // of a chain that writes without reading, which the engine follows without stopping.
    bool isChainLink(std::int32_t state) const noexcept {
        const auto s = static_cast<std::size_t>(state);
        return arcBegin[s + 1] - arcBegin[s] == 1 && arcs[arcBegin[s]].ilabel == 0 && !(finals[s] < infinity());
    }
    static constexpr float infinity() noexcept { return std::numeric_limits<float>::infinity(); }

    std::int32_t stateCount() const noexcept { return static_cast<std::int32_t>(finals.size()); }
    const Arc* arcsBegin(std::int32_t state) const noexcept { return arcs.data() + arcBegin[static_cast<std::size_t>(state)]; }
    const Arc* arcsEnd(std::int32_t state) const noexcept { return arcs.data() + arcBegin[static_cast<std::size_t>(state) + 1]; }
};

}  // namespace textnorm::fst

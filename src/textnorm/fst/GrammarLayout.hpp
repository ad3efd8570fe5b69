#pragma once
// The in-memory form of a grammar: every state's final weight and the start of its arcs, and
// all arcs in one array, each state's arcs together and sorted by input label (input-epsilon
// arcs first). Seen only by the loader and the engine; callers hold a GrammarRef.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst {

// Memory for one of a grammar's arrays, in transparent huge pages where it spans whole ones:
// the arrays are written once, while loading, and in 4 KiB pages each first touch costs a
// fault (on a virtual machine, tens of microseconds: more than inflating the page's bytes).
// Only whole huge pages are asked for, so the array takes no more memory than in small ones.
void* allocateGrammarArray(std::size_t bytes);
void releaseGrammarArray(void* array) noexcept;

template <typename T>
struct GrammarArrayAllocator {
    using value_type = T;
    GrammarArrayAllocator() = default;
    template <typename U>
    GrammarArrayAllocator(const GrammarArrayAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(allocateGrammarArray(count * sizeof(T))); }
    void deallocate(T* array, std::size_t) noexcept { releaseGrammarArray(array); }
    // resize() leaves new elements uninitialised: the loader writes each of them once.
    template <typename U>
    void construct(U* element) noexcept {
        ::new (static_cast<void*>(element)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* element, Arguments&&... arguments) {
        ::new (static_cast<void*>(element)) U(std::forward<Arguments>(arguments)...);
    }
    template <typename U>
    bool operator==(const GrammarArrayAllocator<U>&) const noexcept {
        return true;
    }
};
template <typename T>
using GrammarArray = std::vector<T, GrammarArrayAllocator<T>>;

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
    GrammarArray<float> finals;            // per state; positive infinity when not final
    GrammarArray<std::uint32_t> arcBegin;  // per state, plus one past the last
    GrammarArray<Arc> arcs;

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

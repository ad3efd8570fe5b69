#pragma once
// The in-memory form of a grammar: all arcs in one array, each state's arcs together and sorted
// by input label (input-epsilon arcs first), and per state its final weight and first arc.
// Seen only by the loader and the engine; callers hold a GrammarRef.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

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
    struct State {
        float final;  // positive infinity when not final
        std::uint32_t firstArc;
    };

    // Room for `stateCount` states (and the end of the last one's arcs) and `arcCapacity` arcs,
    // neither written yet, in one block of memory: the loader writes all of it once, and the
    // block lies in transparent huge pages where it spans whole ones, since in 4 KiB pages each
    // first touch costs a fault (on a virtual machine, tens of microseconds: more than inflating
    // the page's bytes). Only whole huge pages are asked for, so it takes no more memory.
    Grammar(std::int32_t start, std::int32_t stateCount, std::size_t arcCapacity);

    const std::int32_t start;

    // True for a state that is not final and has exactly one arc, an input-epsilon one: a link
    // of a chain that writes without reading, which the engine follows without stopping.
    bool isChainLink(std::int32_t state) const noexcept {
        const State* s = states_ + state;
        return s[1].firstArc - s[0].firstArc == 1 && arcs_[s[0].firstArc].ilabel == 0 && !(s[0].final < infinity());
    }
    static constexpr float infinity() noexcept { return std::numeric_limits<float>::infinity(); }

    std::int32_t stateCount() const noexcept { return stateCount_; }
    std::size_t arcCount() const noexcept { return states_[stateCount_].firstArc; }
    float finalWeight(std::int32_t state) const noexcept { return states_[state].final; }
    const Arc* arcsBegin(std::int32_t state) const noexcept { return arcs_ + states_[state].firstArc; }
    const Arc* arcsEnd(std::int32_t state) const noexcept { return arcs_ + states_[state + 1].firstArc; }
    // Arcs by their place in the array, so that a reference to one fits 32 bits.
    std::uint32_t indexOf(const Arc& arc) const noexcept { return static_cast<std::uint32_t>(&arc - arcs_); }
    const Arc& arcAt(std::uint32_t index) const noexcept { return arcs_[index]; }

    // For the loader.
    State* states() noexcept { return states_; }
    Arc* arcs() noexcept { return arcs_; }
    std::size_t arcCapacity() const noexcept { return arcCapacity_; }

private:
    struct Release {
        void operator()(void* memory) const noexcept;
    };

    std::unique_ptr<void, Release> memory_;
    std::int32_t stateCount_;
    std::size_t arcCapacity_;
    Arc* arcs_;
    State* states_;  // stateCount_ + 1 of them, after the arcs
};

}  // namespace textnorm::fst

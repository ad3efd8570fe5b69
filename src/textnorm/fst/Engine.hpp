#pragma once
// Runs one grammar on one text: the best path of the text composed with the grammar, and its
// output.
//
// The composition is searched position by position: the composed states at a byte position
// are the grammar states reachable there, found once each (a small hash per position), their
// input-epsilon arcs relaxed until nothing improves, then their arcs on the next byte. Time and
// memory are linear in the text's length times the grammar states alive at each position;
// nothing is cached between calls and long texts are not split.
//
// Thread safety: a pure function; any number of calls may share one grammar.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst::engine {

// What one application built, for benches and tests.
struct ApplyStats {
    std::size_t composedStates = 0;  // (position, grammar state) pairs reached
    std::size_t relaxations = 0;     // arcs taken, counting a state's arcs again when it improves
};

// The output of the grammar's best accepting path for `text` (its UTF-8 bytes fed one label
// each), with every invalid UTF-8 sequence of the output replaced by U+FFFD; nothing when the
// grammar does not accept the text or when the best output is empty. The best path is exact
// for any grammar without a cycle of negative weight on input-epsilon arcs (such a cycle gives
// nothing). Ties: among accepting paths of equal weight the one ending in the composed state
// reached first wins; among equal ways into one composed state, the first relaxed (by
// position, then the order of the states there, then arc order). The grammar is never changed.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text, ApplyStats* stats = nullptr);

}  // namespace textnorm::fst::engine

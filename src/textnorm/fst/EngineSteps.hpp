#pragma once
// The two halves of engine::apply, for the benches that time them apart. C++17 only (OpenFst).

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/fst/OpenFstGrammar.hpp"

namespace textnorm::fst::engine {

// The text's linear acceptor composed with the grammar, expanded, connected and without
// epsilon arcs; nothing when no path is left or OpenFst refuses the composition.
// `expandedStates`, when given, receives the state count of the whole expansion (before
// connection), the peak that the composition holds.
std::optional<::fst::StdVectorFst> composeConnected(const Grammar& grammar, std::string_view text,
                                                    std::size_t* expandedStates = nullptr);

// The output bytes of the best path of a composed transducer, in its own depth-first order.
std::optional<std::string> bestPathBytes(const ::fst::StdVectorFst& composed);

}  // namespace textnorm::fst::engine

#pragma once
// The grammar of the finite-state normalization: a weighted transducer over the tropical
// semiring whose labels are UTF-8 byte values (1 to 255; 0 is epsilon), read from one gzip
// member holding an OpenFst binary vector file.
//
// A grammar is immutable once loaded and shared read-only between threads. Its in-memory
// layout is visible only to the loader and the engine (GrammarLayout.hpp), so this header stays
// light.

#include <cstdint>
#include <memory>
#include <string_view>

namespace textnorm::fst {

class Grammar;
using GrammarRef = std::shared_ptr<const Grammar>;

// Inflates `member` (one complete gzip member) and reads the OpenFst file inside it: magic
// number, FST type "vector", arc type "standard", version 2 or later, then every state. Also
// requires what the OpenFst reader leaves unchecked: the start state and every arc target
// below the state count, labels from 0 to 255, and each state's arcs sorted by input label.
//
// The members are part of the library, so a member that fails any of this is a broken
// invariant: the process stops, writing "bundled grammar is valid gzip: " or "bundled grammar
// is valid OpenFST binary: " and the cause to standard error. Never returns an empty pointer.
GrammarRef load_gz(std::string_view member);

// Sizes of a loaded grammar, for tests and benches.
struct GrammarShape {
    std::int64_t states = 0;
    std::int64_t arcs = 0;
    std::int64_t start = 0;
};
GrammarShape shapeOf(const Grammar& grammar);

}  // namespace textnorm::fst

#pragma once
// The OpenFst form of a grammar. OpenFst 1.7 needs the allocator members that C++20 removed,
// so only translation units built as C++17 include this header (the engine, the loader, the
// grammar kit and the benches that reach below the engine).

#include <fst/vector-fst.h>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst {

class Grammar {
public:
    explicit Grammar(::fst::StdVectorFst transducer) : fst(std::move(transducer)) {}
    const ::fst::StdVectorFst fst;
};

}  // namespace textnorm::fst

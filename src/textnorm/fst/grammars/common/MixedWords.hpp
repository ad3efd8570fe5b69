#pragma once
// Words that mix letters and digits, read run by run and never split from their neighbours:
// "COVID-19", "4G", "x86-64".

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::mixed {

using grammarkit::Fst;

// A word of runs that alternate between `letters` and `digits` (each reading one run and
// writing its tokens), with what `join` reads between two runs: L D (L D)* L? or
// D L (D L)* D?, at least one run of each.
Fst alternatingRuns(const Fst& letters, const Fst& digits, const Fst& join);

}  // namespace textnorm::grammars::mixed

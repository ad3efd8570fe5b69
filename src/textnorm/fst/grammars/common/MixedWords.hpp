#pragma once
// Words that mix letters and digits, read run by run and never split from their neighbours:
// "COVID-19", "4G", "x86-64".

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::mixed {

using grammarkit::Fst;

// A word of runs that alternate between `letters` and `digits` (each reading one run and
// writing its tokens), with what `join` reads between two runs: L D (L D)* L? or
// D L (D L)* D?, at least one run of each. When `firstDigits` is given, a word that begins with
// digits reads them with it: a plain number whose tokens begin as a number alone does, so
// that the word and the number share their way through the digits until a letter comes.
Fst alternatingRuns(const Fst& letters, const Fst& digits, const Fst& join, const Fst& firstDigits = Fst());

}  // namespace textnorm::grammars::mixed

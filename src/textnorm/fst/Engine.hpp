#pragma once
// Runs one grammar on one text: the best path of the text composed with the grammar, and its
// output.
//
// Cost: the whole composition of the text with the grammar is built before the search, so
// time and memory grow linearly with the text's byte length, times the grammar paths alive at
// each byte. On a 200,000-arc grammar with two live paths (bench/README.md) that is about two
// composed states and 2 to 3 µs per input byte: a sentence takes under a millisecond, a 4 kB
// text about 10 ms. Nothing is split or cached here.
//
// Thread safety: a pure function; any number of calls may share one grammar.

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst::engine {

// The output of the grammar's best accepting path for `text` (its UTF-8 bytes fed one label
// each), with every invalid UTF-8 sequence of the output replaced by U+FFFD; nothing when the
// grammar does not accept the text, when the best output is empty, or when OpenFst refuses
// the composition. Among paths of equal weight the lowest-numbered final state of the
// composition wins. The grammar is never changed.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

}  // namespace textnorm::fst::engine

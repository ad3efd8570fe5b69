#pragma once
// The top of a classify grammar for a language that puts spaces between words.
//
// The text is chunks apart by white space (dropped); a chunk is units and punctuation tokens,
// where two units never touch: "(5 kg)," is a parenthesis, a measure, a parenthesis and a
// comma, but "abc123" must be read by one unit. Each unit's tags are written only once its
// first byte is read, so the engine builds them only where that unit can start. Among
// competing readings the weights decide (lower wins).

#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::chunks {

using grammarkit::Fst;

// The classify grammar over `units` (each reading one stretch of text and writing its tokens,
// weighted) and `punctuation` (one mark, writing its token, weighted). A last-resort unit,
// any run of non-space characters copied as a name at `fallbackWeight`, makes every text
// readable.
Fst spacedText(const std::vector<Fst>& units, const Fst& punctuation, float fallbackWeight);

}  // namespace textnorm::grammars::chunks

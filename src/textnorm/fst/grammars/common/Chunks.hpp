#pragma once
// The top of a classify grammar for a language that puts spaces between words.
//
// The text is chunks apart by white space (dropped); a chunk is units and punctuation tokens,
// where two units never touch: "(5 kg)," is a parenthesis, a measure, a parenthesis and a
// comma, but "abc123" must be read by one unit. Whatever a unit writes between two bytes it
// reads (its tags, the end of one field and the start of the next) is written once the second
// byte is read, so the engine builds it only where that byte comes. Among competing readings
// the weights decide (lower wins).

#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::chunks {

using grammarkit::Fst;

// The classify grammar over `units` (each reading one stretch of text and writing its tokens,
// weighted) and `punctuation` (one mark, writing its token, weighted). A last-resort unit,
// any run of non-space characters copied as a name at `fallbackWeight` per character, makes
// every text readable; costing per character, it never wins over punctuation tokens that
// cost less each. `lastUnits`, when given, are units that may only end the text (the last
// chunk, after any punctuation), such as an abbreviation whose period ends the sentence.
Fst spacedText(const std::vector<Fst>& units, const Fst& punctuation, float fallbackWeight,
               const Fst& lastUnits = Fst());

}  // namespace textnorm::grammars::chunks

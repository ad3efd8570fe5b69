#pragma once
// The classify grammar of a whole text, from the pieces a language's classes read.
//
// A piece reads a stretch of text (a word, a number, a date, «am 3. Mai») and writes its
// tokens. The text is read as pieces one after the other, white space between them dropped.
// Two pieces may touch, with no white space between them, unless the first ends and the
// second begins with a letter, or both with a digit: words and numbers are never split, while
// a word and a number or a mark written together are read apart («A4», «3.», «(5»). So every
// text has a reading as long as the pieces include one per word, one per run of digits and one
// per mark (chars::letter, chars::digit, chars::mark).
//
// A piece that begins with a sign («-», «−», «+») and goes on after it stands apart: only at
// the start of the text, after white space or after a mark, so «COVID-19» has no minus in it.
//
// Each piece costs 1 plus its own weights: a reading in fewer pieces wins, and a piece that
// writes several tokens («am» and a date) beats the same tokens read as separate pieces.
//
// The grammar writes a piece's tags only once the piece's first byte is read, so the engine
// builds the start of a piece only where its first byte fits.

#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::sentence {

using grammarkit::Fst;

Fst sentence(const std::vector<Fst>& pieces);

}  // namespace textnorm::grammars::sentence

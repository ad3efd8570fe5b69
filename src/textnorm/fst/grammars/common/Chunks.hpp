#pragma once
// The top of a classify grammar for a language written without spaces between words (for
// the others see Sentence.hpp): how units (each reading one stretch of text and writing its
// tokens, weighted) string together into a text. Each unit's tags are written only once its
// first byte is read, so the engine builds them only where that unit can start. Among
// competing readings the weights decide (lower wins).

#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::chunks {

using grammarkit::Fst;

// `unit` with what it writes before its first byte written once its whole first character is
// read: on text in a script whose characters share lead bytes (every Devanagari letter starts
// like a Devanagari digit), units that cannot start there then build nothing but the shared
// bytes. Units with many first characters of more than one byte (words of any letter) write
// after their first byte, as writeAfterFirstByte.
Fst writeAfterFirstChar(const Fst& unit);

// For a language that writes no spaces between words (Japanese, Chinese): names and units. A
// name is a run of any characters but those `digit` reads, copied as one name token with each
// run of white space as one space (none after a double quote, where the token syntax could not
// hold it; the driver's punctuation step gives it back); every run of digits must be read by a
// unit. Two units meet only where the first ends in neither a digit nor a letter ("10時30分");
// a unit that ends in an ASCII letter ("5kg") is never followed by a name that starts with one,
// so that "5kgs" is no measure, and no unit that starts with a minus or plus sign follows a name
// that ends in an ASCII letter or a sign ("COVID-19", "C+5", "C++11") or another unit
// ("50%-60%"). Every name costs `nameWeight`. After a name that ends in a letter or a sign only
// `afterLetterUnits` start, when given: a number glued to a name is part of it («bzip2包含»),
// no count of the measure word after it.
//
// Ranges ("3〜5人", "3-5个") come from `joining`, when given: after any unit, its `joiner` (the
// dash between two numbers and what it writes, with its weight) and then one of its `sides`.
// Read so, the units of a range are the units of the text, not copies of them in a unit of
// its own.
struct Joining {
    Fst joiner;
    std::vector<Fst> sides;
};
Fst unspacedText(const std::vector<Fst>& units, const Fst& digit, float nameWeight,
                 const std::vector<Fst>& afterLetterUnits = {}, const Joining& joining = {});

}  // namespace textnorm::grammars::chunks

#pragma once
// Fractions as written in languages that use digits and a slash: «1/2», «2 1/3», «½», «3¼».
//
// fractionFields writes [integer_part: "2"] numerator: "1" denominator: "3" (without the token
// frame and group); the language's verbalize grammar reads them with its words for halves,
// thirds and the other parts.

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::fractions {

using grammarkit::Fst;

// A numerator of up to three digits, a slash («/» or «⁄») and a denominator from 2 to 999 (up to
// `denominatorDigits` digits), or one of the fraction characters, optionally after a whole number
// that `writtenInteger` reads into its digits (with white space before a written fraction, none
// before a character).
Fst fractionFields(const Fst& writtenInteger, int denominatorDigits = 3);

}  // namespace textnorm::grammars::fractions

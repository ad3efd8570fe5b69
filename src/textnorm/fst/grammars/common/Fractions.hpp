#pragma once
// Fractions as written in languages that use digits and a slash: «1/2», «2 1/3», «½», «3¼».
//
// fractionFields writes a number token (Classes.hpp): «3/4» number: "3" fraction { denominator:
// "4" plural: "true" } (plural: a numerator other than 1), «2 1/3» number: "2" fraction {
// numerator: "1" denominator: "3" }, and «½» fraction { numerator: "1" denominator: "2" }
// (without the token frame); the language's verbalize grammar reads them with its words for
// halves, thirds and the other parts.

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::fractions {

using grammarkit::Fst;

// A numerator of up to three digits, a slash («/» or «⁄») and a denominator from 2 to 999 (up to
// `denominatorDigits` digits), or one of the fraction characters, optionally after a whole number
// that `writtenInteger` reads into its digits (with white space before a written fraction, none
// before a character): the fields above.
Fst fractionFields(const Fst& writtenInteger, int denominatorDigits = 3);

}  // namespace textnorm::grammars::fractions

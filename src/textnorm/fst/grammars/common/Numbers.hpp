#pragma once
// Building blocks for reading numbers, shared by the languages whose numbers group digits in
// threes.

#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::numbers {

using grammarkit::Fst;

// Reads a whole number written with `separator` between groups of three digits ("1,234,567"
// for ","), the first group of one to three digits without a leading zero, and writes its
// digits alone ("1234567"). Numbers of up to three digits have no separator and are not read.
Fst withoutGroupSeparators(std::string_view separator, int maxGroups = 7);

// Reads a whole number of one digit up to 3 * (scales.size() + 1) digits, without leading
// zero, and writes it in words: the groups of three from the left, each read by `group`
// followed by the scale word of its position ("thousand", "million", …; scales[0] is for the
// second group from the right), groups of "000" left out. `leadingGroup` reads the first
// group (1 to 999, one to three digits without leading zero); `group` reads exactly three
// digits from "001" to "999". Words are joined by single spaces.
Fst scaledNumber(const Fst& leadingGroup, const Fst& group, const std::vector<std::string>& scales);

// Reads any run of ASCII digits and writes one word per digit from `digitWords` ("0" to "9"),
// separated by `separator`.
Fst digitByDigit(const std::vector<std::string>& digitWords, std::string_view separator = " ");

}  // namespace textnorm::grammars::numbers

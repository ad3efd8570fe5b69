#pragma once
// Spoken decimals: «one point five» becomes "1.5", «point o five» ".05", «minus two point
// seven» "-2.7", and an amount ending in a scale word keeps the word: «two point five
// million» becomes «2.5 million», «five Million» «5 Million»; a version said with several
// points is written with them («one point two point three» "1.2.3"). Pure functions over
// tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::decimal {

// The decimal class parser: the written form of the span, or nothing.
std::optional<std::string> parse(std::string_view text);

// The "point" reading of lowercase text: an optional "minus " or "negative ", integer words
// (none before a leading "point "), " point " and fractional words, each of which adds its
// digits («point twenty five» gives ".205»); a further " point " starts another part of a
// version. Nothing without fractional digits.
std::optional<std::string> parse_point_decimal(std::string_view lower);

}  // namespace textnorm::itn::decimal

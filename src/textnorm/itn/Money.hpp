#pragma once
// Spoken money: «five dollars» becomes «$5», «five dollars and fifty cents» «$5.50»,
// «fifty cents» «$0.50», «two point five billion dollars» «$2.5 billion», «three million
// won» «₩3 million». Won, yen and yuan are read only with a scale word; the dollar's scale
// word keeps the letter case it was typed in («$5 Million»). Amounts are signed 64-bit
// integers: a number beyond that range reads as nothing. Pure functions over tables built
// once, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::money {

// The money class parser: the written amount, or nothing.
std::optional<std::string> parse(std::string_view text);

// The number of a plain dollar amount, from lowercase words: «twelve hundred» is 1200,
// «one fifty» 150, «two ninety nine» 299, anything else the plain reading.
std::optional<std::int64_t> parse_money_number(std::string_view lower);

// The digits of lowercase digit words («five o» is "50"); empty for no words, nothing when
// a word is not a digit word.
std::optional<std::string> parse_decimal_digits(std::string_view lower);

}  // namespace textnorm::itn::money

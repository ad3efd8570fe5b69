#pragma once
// Number words of the written-to-spoken direction: every parser that reads a written number
// aloud takes its words from here.
//
// Words are lower case and joined by single spaces, with no hyphen and no comma («forty
// two»). `number_to_words` never says "and"; `number_to_words_and` says it after "hundred"
// in the last group only («one hundred and five», «one hundred five thousand»). The scale
// words end at "quintillion" (10^18). Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/Int128.hpp"

namespace textnorm::tn {

// The words of one group of 0 to 1999 without "and": 42 «forty two», 1500 «fifteen
// hundred», 0 the empty string. Larger values read their hundreds as a group of their own.
std::string chunk_to_words(std::uint32_t n);

// The words of any signed 64-bit value, "minus " before a negative one; 0 gives "zero".
std::string number_to_words(std::int64_t n);

// The words of `n` with "and" after the last group's "hundred" when tens or units follow
// («one thousand one hundred and five», «one thousand five»); 0 gives "zero". From
// 2×10^21 on there is no word for the count of quintillions: nothing.
std::optional<std::string> number_to_words_and(UInt128 n);

// The ASCII digits of `text` read one by one ("042" «zero four two»); every other character
// is dropped, so a text without digits gives the empty string.
std::string spell_digits(std::string_view text);

// Cardinal number words turned ordinal: the last word takes its ordinal form («twenty
// one» «twenty first», «one hundred» «one hundredth»), the other words joined by single
// spaces; a last word without one («zero», «quintillion») gets "th" after the text as it
// stands. A text without words comes back unchanged.
std::string cardinal_to_ordinal(std::string_view text);

// The ordinal words of `n`: 21 «twenty first», -1 «minus first», 0 "zeroth".
std::string number_to_ordinal_words(std::int64_t n);

}  // namespace textnorm::tn

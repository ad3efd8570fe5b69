#pragma once
// Part numbers, model names and other codes read aloud: «A12-345» «A twelve-three hundred
// forty five», «ABC123» «ABC one two three», «R&D2» «R and D two», «100/M» «one hundred per
// M». Letters stay as written, the "-" and "/" between segments stay in the spoken text,
// and digits are read as a number or one by one depending on their run and segment. Capital
// prefixes ending in 0, 1 or 2 ("F1", "AB2") read better as words and are left alone. Pure
// functions over a constant table; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::serial {

// Appends the reading of one segment (the text between "-" and "/" marks) to `out`; false
// when the segment holds a character that no serial reads, or a run of number digits that
// does not fit 64 bits.
bool render_segment(std::string_view segment, std::string& out);

// The serial class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::serial

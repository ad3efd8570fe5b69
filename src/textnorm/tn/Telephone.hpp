#pragma once
// Written telephone numbers read aloud digit by digit in their written groups: «(555)
// 123-4567» «five five five, one two three, four five six seven», «+1 555 123 4567» «plus
// one, five five five, …», and letter-word numbers «1-800-CALL-NOW» «one, eight hundred,
// CALL NOW». A number needs seven digits or more and at least one group mark (space,
// brackets, "-" or "."): «5551234567» is left to other readings. Pure functions, safe on
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::tn::telephone {

// The digit groups of `text`, cut at spaces, brackets, "-" and "."; other characters are
// skipped without cutting ("+1" is the group "1"). No group is empty.
std::vector<std::string> split_phone_groups(std::string_view text);

// The digits of one group read one by one: "555" «five five five».
std::string spell_digit_group(std::string_view group);

// The telephone class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::telephone

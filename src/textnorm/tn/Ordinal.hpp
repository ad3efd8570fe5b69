#pragma once
// Written ordinals read aloud: "21st" «twenty first», «1,000th» «one thousandth». A suffix
// that does not fit its number is read as letters after it («11st» «eleven st»). Pure
// function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::ordinal {

// The spoken form of ASCII digits (commas anywhere) followed by a lower-case "st", "nd",
// "rd" or "th", or nothing; a value beyond the signed 64-bit range gives nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::ordinal

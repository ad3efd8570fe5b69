#pragma once
// Written decimals read aloud: "3.14" «three point one four», «-0.5» «minus zero point
// five», «1.5 million» «one point five million», «2.5 K» «two point five K». Digits after
// the point are read one by one. A whole number is a decimal only with a scale word or
// letter after it («-2 million»); plain integers are the cardinal parser's. Pure function,
// safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::decimal {

// The spoken form of the span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::decimal

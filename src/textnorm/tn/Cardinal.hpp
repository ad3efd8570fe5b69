#pragma once
// Written cardinal numbers read aloud: "42" «forty two», "-7" «minus seven», «1,250,000»
// «one million two hundred fifty thousand». A plain digit string with a leading zero or of
// five digits or more is read digit by digit ("0123", "12345"): written that way it is more
// often a code than an amount. Pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::cardinal {

// The spoken form of a span that is an optional "-" and ASCII digits with commas anywhere,
// or nothing. Values from 2×10^21 on, which only commas or a sign let through, give nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::cardinal

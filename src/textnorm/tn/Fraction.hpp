#pragma once
// Written fractions read aloud: «3/4» «three quarters», «5/8» «five eighths», «1/4th» «one
// quarter», and mixed numbers «1 1/2» «one and a half», «2 3/4» «two and three quarters».
// One space on either side of the slash is absorbed («3 / 4»). Pure functions, safe on any
// thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::fraction {

// One simple fraction, numerator "/" denominator, each a signed 64-bit integer (the
// denominator may carry an ordinal suffix). `mixed` says the fraction follows a whole part,
// where 1/2 reads «a half». Nothing for any other text.
std::optional<std::string> parse_simple(std::string_view text, bool mixed);

// The spoken form of a simple fraction or a mixed number, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::fraction

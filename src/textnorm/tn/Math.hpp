#pragma once
// Simple written equations read aloud: «2+2=4» «two plus two equals four», «x=5» «x equals
// five», «-5+3=-2» «minus five plus three equals minus two». Only whole numbers, variables
// of letters and the operators + - * / = are read, only with an "=" somewhere and with an
// operator between any two operands: «2+2», «E=mc2», «1.5+1.5=3» and «x=5 holds» are left to
// other readings. Pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::math {

// The spoken form of the equation, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::math

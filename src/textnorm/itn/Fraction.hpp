#pragma once
// Spoken fractions: "one half" becomes «1/2», «three quarters» «3/4», «five sixteenths»
// «5/16». A singular denominator takes only the numerator one; "hundredth" and the larger
// ones are read only in the plural («three hundredths»). No reduction: «two quarters» is
// «2/4». A whole number and a fraction are written as a mixed number: «one and a half»
// becomes «1 1/2». Pure function over tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::fraction {

// The fraction class parser: «numerator/denominator», or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::fraction

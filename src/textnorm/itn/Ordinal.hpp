#pragma once
// Spoken ordinals: "twenty first" becomes «21st», «one hundred and first» «101st», «three
// thousandth» «3000th». Values beyond the signed 64-bit range give nothing. Pure function
// over tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::ordinal {

// The ordinal written as digits and its suffix ("st", "nd", "rd" or "th"), or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::ordinal

#pragma once
// Parses a 32-bit float with strtof's syntax in the "C" locale, whatever locale the process
// has set: optional sign, decimal digits with fraction and exponent, the hexadecimal form,
// and the infinity and NaN spellings in any letter case. Used for numbers in text files and
// environment variables, which are written the same way in every locale. Pure; any thread.

#include <optional>
#include <string_view>

namespace sonwright {

struct CLocaleFloat {
    CLocaleFloat() = delete;

    // The value when `text` is one number and nothing else (no leading or trailing blank, no
    // embedded NUL); nullopt otherwise. Values too large for a float give ±infinity.
    static std::optional<float> parse(std::string_view text);
};

}  // namespace sonwright

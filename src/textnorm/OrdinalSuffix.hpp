#pragma once
// The suffix an English ordinal takes in writing: "th" for 11 to 13 in every hundred,
// otherwise "st", "nd" or "rd" after a last digit 1, 2 or 3 and "th" after any other.

#include <cstdint>
#include <string_view>

namespace textnorm {

inline std::string_view ordinalSuffix(std::int64_t value) noexcept {
    const std::int64_t lastTwo = value % 100;
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (value % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

}  // namespace textnorm

#pragma once
// Reading speaker ids as numbers. The speaker database hands out the decimal ids 1, 2, 3, …;
// callers may use any text. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonwright {

struct SpeakerIds {
    SpeakerIds() = delete;

    // The value of an id that is an optional single leading "+" or "-" followed by one or more
    // digits 0-9 and nothing else, within the signed 64-bit range ("7", "+12", "-3", "007");
    // nullopt for any other text ("", "+", "1e3", "Anna", a 20-digit number).
    static std::optional<std::int64_t> numericValue(std::string_view id);
};

}  // namespace sonwright

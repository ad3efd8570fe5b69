#pragma once
// Seconds to whole frames, as the timeline's records convert them: the 32-bit quotient
// rounded to nearest with halves away from zero (0.04 s at 0.08 s per frame is 1 frame).
// The division stays in 32-bit float on purpose: 0.12 s at 0.08 s is exactly 1.5 there and
// so 2 frames, while a 64-bit division would give 1.4999… and 1 frame.

#include <cmath>
#include <cstdint>
#include <optional>

namespace sonwright::frametime {

// Absent when `seconds` is not finite or the rounded quotient is not finite or lies outside
// the signed 64-bit range. Zero seconds are zero frames whatever the frame duration.
inline std::optional<std::int64_t> framesForSeconds(float seconds, float frameDurationSeconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    if (seconds == 0.0f) return 0;
    const float rounded = std::round(seconds / frameDurationSeconds);
    // 2^63 is exact in float; every finite float below it converts without overflow.
    constexpr float limit = 9223372036854775808.0f;
    if (!std::isfinite(rounded) || rounded >= limit || rounded < -limit) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace sonwright::frametime

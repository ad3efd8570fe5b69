#pragma once
// The detector's units: 16 kHz samples scored in chunks of 4,096, positions and counts as
// signed 64-bit integers, and the saturating arithmetic that keeps settings of any size from
// overflowing them. Pure functions; any thread.

#include <cstdint>

namespace sonwright {

struct VadUnits {
    VadUnits() = delete;

    static constexpr std::int64_t sampleRate = 16'000;  // samples per second
    static constexpr std::int64_t chunkSize = 4'096;    // samples per model call (256 ms)

    // `seconds` × `rate`, truncated toward zero. A product beyond the 64-bit range (infinities
    // included) saturates at its end of the range; NaN gives 0.
    static std::int64_t samplesFromSeconds(double seconds, double rate = static_cast<double>(sampleRate));

    // Integer arithmetic that saturates at the 64-bit range instead of overflowing.
    static std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
    static std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b);
    static std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b);
};

}  // namespace sonwright

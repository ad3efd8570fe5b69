#pragma once
// The unified Parakeet encoder builds: 8-bit and 16-bit float. Pure constants.

#include <array>
#include <optional>
#include <string_view>

namespace sonwright {

enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions = {
    UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};

constexpr std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

// Exact, case-sensitive match of a raw value; any other text gives nullopt.
constexpr std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allUnifiedEncoderPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

}  // namespace sonwright

#pragma once
// The encoder builds published in the Parakeet TDT version 3 repository, and the compiled
// bundle each one loads. Pure constants.

#include <array>
#include <optional>
#include <string_view>

namespace sonwright {

enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

inline constexpr std::array<ParakeetEncoderPrecision, 3> allParakeetEncoderPrecisions = {
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};

constexpr std::string_view rawValue(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "int8";
        case ParakeetEncoderPrecision::int8V2: return "int8-v2";
        case ParakeetEncoderPrecision::int4: return "int4";
    }
    return "int8";
}

// Exact match of a raw value; any other text gives nullopt.
constexpr std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allParakeetEncoderPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

constexpr std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "Encoder.mlmodelc";
        case ParakeetEncoderPrecision::int8V2: return "Encoder_v2.mlmodelc";
        case ParakeetEncoderPrecision::int4: return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
}

}  // namespace sonwright

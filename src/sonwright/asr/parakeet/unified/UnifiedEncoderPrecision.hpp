#pragma once
// The unified Parakeet encoder builds: 8-bit and 16-bit float.

#include <array>

namespace sonwright {

enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions = {
    UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};

}  // namespace sonwright

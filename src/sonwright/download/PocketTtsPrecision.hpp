#pragma once
// The PocketTTS builds of the flow language model step.

#include <array>

namespace sonwright {

enum class PocketTtsPrecision { fp16, int8 };

inline constexpr std::array<PocketTtsPrecision, 2> allPocketTtsPrecisions = {PocketTtsPrecision::fp16,
                                                                            PocketTtsPrecision::int8};

}  // namespace sonwright

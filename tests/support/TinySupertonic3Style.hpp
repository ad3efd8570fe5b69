#pragma once
// A voice style in memory for the tiny Supertonic-3 duration predictor of
// TinySupertonic3Bundles, which speaks for `base` seconds plus `perScalar` seconds per scalar
// of processed text.

#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

namespace testsupport {

inline sonwright::Supertonic3VoiceStyle tinyStyle(float base, float perScalar = 0.0F) {
    sonwright::Supertonic3VoiceStyle result{.name = "T",
                                 .ttlValues = std::vector<float>(12800, 0.0F),
                                 .ttlDims = {1, 50, 256},
                                 .dpValues = std::vector<float>(128, 0.0F),
                                 .dpDims = {1, 8, 16}};
    result.dpValues[0] = base;
    result.dpValues[1] = perScalar;
    return result;
}

}  // namespace testsupport

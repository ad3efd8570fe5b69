#pragma once
// The geometry of the offline Sortformer diarizer: windows of 384 output frames (3,072 mel
// frames, 30.72 s) of which consecutive ones share overlapOutputFrames, 4 speaker slots,
// 80 ms per output frame. Only the precision of the bundle and the overlap can change.

#include <cstdint>

#include "sonwright/download/ModelNames.hpp"

namespace sonwright {

struct OfflineSortformerConfig {
    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;

    // Which build of the bundle to load.
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    // Output frames shared by consecutive windows; used limited to 0 ... windowOutputFrames - 1.
    std::int64_t overlapOutputFrames = 100;

    OfflineSortformerConfig() = default;
    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    // fp16, overlap 100.
    static OfflineSortformerConfig offlineV2_1() { return {}; }

    // Seconds per output frame in single precision: 0.08.
    static float frameDurationSeconds() {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    static constexpr std::int64_t windowMelFrames() { return windowOutputFrames * subsamplingFactor; }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace sonwright

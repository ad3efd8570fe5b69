#pragma once
// The streaming Sortformer configuration: which bundle it runs, the chunk geometry the
// bundle was exported with, the speaker cache and the scoring constants. A plain value;
// ModelNames::Sortformer::defaultConfiguration gives each variant's full set, the presets
// below name them, and make() builds a hand-made one with the geometry clamps applied.
//
//     auto config = SortformerConfig::make({.chunkLen = 12, .fifoLen = 64});
//
// Chunk lengths and contexts count encoder frames (80 ms, subsamplingFactor mel frames of
// 10 ms each). Assigning a field stores the value as it is: only make() clamps.

#include <cstdint>
#include <optional>

#include "sonwright/download/ModelNames.hpp"

namespace sonwright {

struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t numSpeakers = 4;
    std::int64_t preEncoderDims = 512;
    std::int64_t subsamplingFactor = 8;
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    std::int64_t sampleRate = 16000;
    std::int64_t melWindow = 400;
    std::int64_t melStride = 160;
    std::int64_t melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t maxIndex = 99999;

    // A configuration from the settable fields of `settings` (modelVariant, precision, the
    // chunk geometry, FIFO and cache sizes, thresholds, rates and debugMode); the fixed fields
    // take their defaults. chunkLen becomes at least 1, spkcacheLen at least
    // (spkcacheSilFramesPerSpk + 1) x 4, and spkcacheUpdatePeriod is brought into
    // chunkLen ... fifoLen + chunkLen.
    static SortformerConfig make(const SortformerConfig& settings);

    // The presets, precision fp16; defaultConfig() is fastV2_1.
    static const SortformerConfig& defaultConfig();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();

    // Seconds per encoder frame, in single precision: 0.08.
    float frameDurationSeconds() const;
    // Mel frames of one full chunk with both contexts; of its new audio. An overflow is fatal.
    std::int64_t chunkMelFrames() const;
    std::int64_t coreFrames() const;
    // Same chunk mel span, FIFO and cache sizes: the same model bundle serves both.
    bool isCompatible(const SortformerConfig& other) const;

    // Throws SortformerError configurationError naming the first field the pipeline cannot run
    // with, its value and what is allowed: a fixed field changed from its value, a chunk shorter
    // than one frame, a negative context, FIFO or silence-slot count, a cache without room for
    // each speaker's silence slots and one frame, an update period below 1, a score threshold
    // outside 0 ... 1, a threshold or rate that is not finite.
    void validate() const;

    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace sonwright

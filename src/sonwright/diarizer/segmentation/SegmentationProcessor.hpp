#pragma once
// The streaming diarizer's segmentation step: runs the powerset segmentation model on one
// chunk of 16 kHz mono audio and turns its per-frame class scores into the activity of up to
// three local speakers.
//
//     SegmentationProcessor processor;
//     auto result = processor.getSegments(chunk, *models.segmentationModel, 160'000);
//     result.segments[0][f][s]   // 1.0 when local speaker s speaks in frame f
//
// A powerset model scores sets of speakers, not speakers: each of its seven classes stands
// for silence, one local speaker alone or a pair, and the frame's best class decides who
// speaks in it (powersetTable()).
//
// Model interface: input "audio" Float32 [1, 1, chunkSize]; output "segments" [batch, frames,
// 7] of class scores (any numeric type; only batch element 0 is read, frames at whatever rate
// the model produces, 589 for ten seconds).
//
// A plain value holding its logger and its own pool of aligned arrays; copies share the pool.
// One call at a time per processor (and its copies).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
}  // namespace coreml

namespace sonwright {

// [batch][frame][local speaker]: 0.0 or 1.0, three local speakers per frame, at most two of
// them 1.0. The segmentation of one chunk has one batch element.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

struct SegmentationProcessor {
    static constexpr std::int64_t classCount = 7;
    static constexpr std::int64_t localSpeakerCount = 3;
    using PowersetRow = std::array<float, localSpeakerCount>;

    struct Segments {
        BinarizedSegments segments;
        // The model's outputs as it returned them.
        std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
    };

    AppLogger logger{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();

    // Runs the model on the first min(chunkSize, chunk length) samples of `audioChunk`, zero
    // padded to chunkSize. Throws the model's error unchanged; DiarizerError
    // memoryAllocationFailed when the input cannot be allocated; DiarizerError
    // processingFailed for a negative chunkSize, a missing "segments" output ("Missing
    // segments output from segmentation model") or one that is not [batch, frames, 7] with
    // all its values.
    Segments getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel,
                         std::int64_t chunkSize) const;

    // Class index -> the local speakers active in it: 0 none; 1, 2, 3 speakers 0, 1, 2 alone;
    // 4 speakers 0 and 1; 5 speakers 0 and 2; 6 speakers 1 and 2.
    static const std::array<PowersetRow, classCount>& powersetTable();

    // The class of one frame's scores: the index of the largest, the lowest among equals; 0
    // for no scores. NaN scores never win over an earlier score.
    static std::int64_t powersetClass(std::span<const float> scores);

    // `scores` holds `frames` rows of 7 class scores, frame after frame. The binarized
    // segments (one batch element), written through an aligned scratch array of the
    // processor's memory optimizer; the plain form computes the same directly and serves when the scratch
    // array cannot be had.
    BinarizedSegments powersetConversion(std::span<const float> scores, std::int64_t frames) const;
    static BinarizedSegments plainPowersetConversion(std::span<const float> scores, std::int64_t frames);
};

}  // namespace sonwright

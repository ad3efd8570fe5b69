#pragma once
// Where the segmentation model's frame grid meets seconds: the per-chunk rules that turn the
// binarized segmentation of one chunk into embedding masks, speaker activities and timed
// speaker turns. Local speakers (0, 1, 2 of one chunk) become global speakers through the
// labels the speaker database gave them.
//
//     auto masks = ChunkSpeakerTurns::speakerMasks(segments);
//     auto activities = ChunkSpeakerTurns::calculateSpeakerActivities(segments);
//     auto turns = ChunkSpeakerTurns::createTimedSegments(segments, ChunkSpeakerTurns::window(20.0),
//                                                         embeddings, labels, activities, config);
//
// Only batch element 0 of the segments is read; every frame is taken to hold as many local
// speakers as frame 0 (a missing value counts as 0). Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/SlidingWindow.hpp"
#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"
#include "sonwright/diarizer/segmentation/SegmentationProcessor.hpp"

namespace sonwright {

struct DiarizerConfig;

struct ChunkSpeakerTurns {
    // The segmentation model's frame grid at 16 kHz: 270 samples between frames, 991 per frame.
    static constexpr std::int64_t frameStepSamples = 270;
    static constexpr double frameStep = 0.016875;          // seconds
    static constexpr double frameDuration = 0.0619375;     // seconds
    // A local speaker counts as active above this value, or above the lower one in a frame
    // where another local speaker is above the higher one.
    static constexpr float activityThreshold = 0.3f;
    static constexpr float overlapActivityThreshold = 0.15f;

    // The grid of a chunk that starts `chunkOffset` seconds into the stream.
    static SlidingWindow window(double chunkOffset) { return {chunkOffset, frameDuration, frameStep}; }

    // Frames in which each local speaker is active (the sum of its values), overlap frames
    // included; empty when there is no frame.
    static std::vector<float> calculateSpeakerActivities(const BinarizedSegments& binarizedSegments);

    // One mask per local speaker: its value in each frame where the frame's values sum to
    // less than 2, else 0, so frames where speakers overlap belong to no mask.
    static std::vector<std::vector<float>> speakerMasks(const BinarizedSegments& binarizedSegments);

    // Each labelled local speaker's runs of active frames as turns of at least
    // config.minSpeechDuration seconds, sorted by start (equal starts in local speaker order).
    // A local speaker with fewer than config.minActiveFramesCount active frames, no label (an
    // empty one) or no embedding has none. A turn over frames [s, e) spans
    // window.start + s × window.step to window.start + e × window.step and scores
    // (activity ÷ (e − s)) × min(‖embedding‖ ÷ 10, 1); it carries the local speaker's
    // chunk-level embedding. A NaN value leaves a frame out of the walk.
    static std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& binarizedSegments,
                                                                const SlidingWindow& slidingWindow,
                                                                const std::vector<std::vector<float>>& embeddings,
                                                                const std::vector<std::string>& speakerIds,
                                                                const std::vector<float>& speakerActivities,
                                                                const DiarizerConfig& config);
};

}  // namespace sonwright

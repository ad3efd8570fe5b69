#pragma once
// Speech regions of a whole signal from the detector's per-chunk probabilities: a region opens
// at a probability at or above the speech threshold and closes after a long enough run below
// the lower, negative threshold (hysteresis); regions shorter than the minimum are dropped,
// regions growing past the maximum are split at the best silence inside them, and every
// region is padded on both sides without overlapping its neighbours.
//
// Model-free and stateless: every function works on its arguments alone; any thread.
// Probability i stands for the chunk that starts at sample i × 4,096; positions are samples
// at 16,000 per second, ranges half-open.

#include <cstdint>
#include <span>
#include <vector>

#include "sonwright/vad/VadSegmentationConfig.hpp"
#include "sonwright/vad/VadTypes.hpp"

namespace sonwright {

struct SpeechRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive

    bool operator==(const SpeechRange&) const = default;
};

struct SpeechSegmentation {
    SpeechSegmentation() = delete;

    // A silence inside the current speech, recorded when speech returned after it.
    struct CandidateSilence {
        std::int64_t start = 0;     // where the silence began
        std::int64_t duration = 0;  // its length in samples
        float minProbability = 1;   // its lowest probability below the negative threshold

        bool operator==(const CandidateSilence&) const = default;
    };

    // The padded, clamped speech ranges of a signal of `audioLengthSamples` samples scored by
    // `probabilities`, with `threshold` as the speech threshold and the negative threshold
    // derived from it by `config`. A NaN probability counts as neither speech nor silence.
    static std::vector<SpeechRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

    // Pads scanned `ranges` by `padding` samples: the first start and every end outward, a gap
    // narrower than two paddings shared half and half; then clamps every range to
    // 0 … audioLength and drops those left empty.
    static std::vector<SpeechRange> padRanges(std::vector<SpeechRange> ranges, std::int64_t padding,
                                              std::int64_t audioLength);

    // The segments of a signal of `totalSamples` samples whose chunks gave `results`: none for
    // no results or no samples. The speech threshold is config.speechThreshold(defaultThreshold).
    static std::vector<VadSegment> segments(std::span<const VadResult> results, std::int64_t totalSamples,
                                            float defaultThreshold, const VadSegmentationConfig& config);

    // The samples of each segment, found through its times (startSample and endSample at
    // 16,000 per second, clamped to the signal); one array per segment, empty when the
    // segment lies outside the signal.
    static std::vector<std::vector<float>> sliceSegments(std::span<const float> samples,
                                                         std::span<const VadSegment> segments);
};

}  // namespace sonwright

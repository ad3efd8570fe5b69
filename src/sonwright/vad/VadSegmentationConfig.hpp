#pragma once
// Settings of speech segmentation and streaming detection: durations in seconds (counted at
// 16,000 samples per second), probabilities in 0 to 1. A plain value.
//
//     auto config = VadSegmentationConfig::checked({.minSilenceDuration = 0.5, .speechPadding = 0.2});
//
// `checked` is the checking initializer: a value out of range is a programming error of the
// caller and stops the process (sonwright::fatalError, naming the field). The default value
// and fields changed one by one are not checked; sample counts derived from any values
// saturate at the 64-bit range instead of overflowing.

#include <cstdint>
#include <optional>

namespace sonwright {

struct VadSegmentationConfig {
    // A speech region shorter than this is dropped.
    double minSpeechDuration = 0.15;
    // Silence must last this long to end a speech region.
    double minSilenceDuration = 0.75;
    // A speech region is split before it grows past this length; +infinity: no limit.
    double maxSpeechDuration = 14.0;
    // Added around each speech region.
    double speechPadding = 0.1;
    // A candidate split silence qualifies first when its lowest probability is at or below this.
    float silenceThresholdForSplit = 0.3f;
    // The probability below which a chunk is silence; derived from the speech threshold when absent.
    std::optional<float> negativeThreshold;
    // Distance between the speech threshold and the derived negative threshold.
    float negativeThresholdOffset = 0.15f;
    // A silence inside speech must be longer than this to become a split candidate.
    double minSilenceAtMaxSpeech = 0.098;
    // With no candidate qualifying by probability: split at the longest candidate (true) or
    // at the most recent one (false).
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    // The settings in sample counts at 16,000 samples per second.
    struct SampleCounts {
        std::int64_t minSpeech = 0;
        std::int64_t minSilence = 0;
        std::int64_t padding = 0;
        std::int64_t minSplitSilence = 0;
        // maxSpeechDuration × 16,000 − 4,096 − 2 × padding, at least 0; absent for no limit.
        std::optional<std::int64_t> maxSpeech;

        bool operator==(const SampleCounts&) const = default;
    };

    static const VadSegmentationConfig defaultConfig;

    // `values` unchanged when every field is in range: minSpeechDuration, minSilenceDuration,
    // speechPadding, minSilenceAtMaxSpeech and negativeThresholdOffset ≥ 0; maxSpeechDuration
    // > 0 (+infinity allowed); silenceThresholdForSplit and a present negativeThreshold in 0 … 1.
    // NaN fails every test. Otherwise logs the field and its value at fault level and aborts.
    static VadSegmentationConfig checked(VadSegmentationConfig values);

    // The configured negative threshold; else `baseThreshold` − negativeThresholdOffset,
    // raised to 0.01 when the difference is 0.01 or less.
    float effectiveNegativeThreshold(float baseThreshold) const;

    // The speech threshold of segmentation and streaming: `defaultThreshold` when no negative
    // threshold is configured, else negativeThreshold + negativeThresholdOffset, at most 1.
    float speechThreshold(float defaultThreshold) const;

    // Each duration × 16,000 truncated toward zero (saturating; NaN gives 0).
    SampleCounts sampleCounts() const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

inline const VadSegmentationConfig VadSegmentationConfig::defaultConfig{};

}  // namespace sonwright

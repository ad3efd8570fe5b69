#pragma once
// The settings of the frame-probability timeline (DiarizerTimeline): how many speaker slots
// each prediction frame holds, how long a frame lasts, and how per-frame probabilities become
// speaker segments: hysteresis thresholds, padding, the shortest run kept, the widest gap
// bridged, how much prediction history is kept, and whether segments are also stored in the
// timeline's speaker objects.
//
//     auto config = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
//     config.minFramesOff = 2;
//     auto fromSeconds = DiarizerTimelineConfig::fromSeconds({.numSpeakers = 2, .onsetPadSeconds = 0.12f});
//
// An aggregate: designated initializers build it from frame counts, and a value built with
// none (`DiarizerTimelineConfig{}`) is the default for one slot of 0.08 s. validate() is what
// the timeline checks on construction. Pure values; any thread.

#include <cstdint>
#include <optional>

namespace sonwright {

// How prediction values are averaged into a segment's activity. The thresholds always apply
// to the raw values.
enum class DiarizerActivityType {
    // The value as it is (a probability).
    sigmoids,
    // The log-odds of the value clamped to [0.000001, 0.999999].
    logits,
};

// The amount one prediction value contributes to a segment's activity under `type`; NaN
// stays NaN.
using DiarizerActivityFunction = float (*)(float);
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

struct DiarizerTimelineConfig {
    // Speaker slots, i.e. values per prediction frame. At least 1.
    std::int64_t numSpeakers = 1;
    // Seconds per frame; finite and above 0.
    float frameDurationSeconds = 0.08f;
    // A silent slot starts a run on a value strictly above this.
    float onsetThreshold = 0.5f;
    // A speaking slot stays in its run while the value is at least this (NaN ends it).
    float offsetThreshold = 0.5f;
    // Frames added before the first and after the last frame of every run. At least 0.
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    // Runs shorter than this many frames are dropped. At least 0.
    std::int64_t minFramesOn = 0;
    // A gap of at most this many frames between a segment and the next run is bridged. At least 0.
    std::int64_t minFramesOff = 0;
    // How many finalized prediction frames the timeline keeps (0 keeps none); absent keeps all.
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    // Whether emitted segments are also stored in the timeline's speaker objects.
    bool storeSegments = true;

    // Thresholds 0.5/0.5, no pads, no minimum frames, every frame kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig(4, 0.08).
    static const DiarizerTimelineConfig& sortformerDefault();

    // The constructor that takes the pads and minimum durations in seconds. The frame duration
    // is settled first (absent: 0.08 s), then each duration becomes frames as the setters below
    // convert it.
    struct SecondsParameters {
        std::optional<std::int64_t> numSpeakers;    // absent: 1
        std::optional<float> frameDurationSeconds;  // absent: 0.08
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0.0f;
        float offsetPadSeconds = 0.0f;
        float minDurationOn = 0.0f;
        float minDurationOff = 0.0f;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames;
        bool storeSegments = true;
    };
    // Throws DiarizerTimelineError (invalidConfiguration, naming the field) when a duration is
    // not finite or its frame count does not fit in 64 bits; nothing is built then.
    static DiarizerTimelineConfig fromSeconds(const SecondsParameters& parameters);

    // Seconds over the frame counts: reading gives frameDurationSeconds x frames; writing
    // stores seconds / frameDurationSeconds rounded to nearest, halves away from zero (32-bit
    // division). A setter throws DiarizerTimelineError (invalidConfiguration) for a value that
    // is not finite or a quotient beyond the 64-bit range, and then changes nothing.
    float onsetPadSeconds() const;
    float offsetPadSeconds() const;
    float minDurationOn() const;
    float minDurationOff() const;
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    // Throws DiarizerTimelineError (invalidConfiguration) naming the first field the timeline
    // cannot work with: numSpeakers below 1, a frame duration that is not a finite number
    // above 0, a negative pad, minimum frame count or
    // maxStoredFrames, or pads and minimum frames that add up beyond 2^62 frames.
    void validate() const;

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace sonwright

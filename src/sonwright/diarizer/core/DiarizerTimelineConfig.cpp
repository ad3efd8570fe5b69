/*
 * Converts settings between seconds and whole frames and checks that the timeline can work with
 * them. Frame counts are the stored form: durations are divided by the frame duration on the way
 * in and multiplied back when read, so 0.1 s at 0.08 s per frame is stored as 1 frame and reads
 * back as 0.08 s. Neither the factories nor the setters call validate(), so a negative pad or a
 * speaker count of 0 stays in the value until validate() runs.
 */
#include "sonwright/diarizer/core/DiarizerTimelineConfig.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "sonwright/diarizer/core/FrameTime.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Gives sigmoids a function of the same shape as logits, so a caller applies one pointer without
// branching on the type.
float unchanged(float value) { return value; }

// The clamp keeps the logarithm finite: 0 is raised to 0.000001 and gives about -13.8 instead of
// minus infinity, while 0.5 gives 0.
float clampedLogOdds(float value) {
    constexpr float lowest = 0.000001f;
    constexpr float highest = 0.999999f;
    // Comparisons rather than std::clamp so that a NaN passes through.
    if (value < lowest) value = lowest;
    if (value > highest) value = highest;
    return std::log(value / (1.0f - value));
}

std::int64_t framesOrThrow(const char* field, float seconds, float frameDurationSeconds) {
    if (const auto frames = frametime::framesForSeconds(seconds, frameDurationSeconds)) return *frames;
    throw DiarizerTimelineError::invalidConfiguration(
        field, NumberText::shortest(seconds) + " s at " + NumberText::shortest(frameDurationSeconds) + " s per frame",
        "a finite duration whose frame count fits in 64 bits");
}

void requireAtLeast(const char* field, std::int64_t value, std::int64_t least) {
    if (value < least) {
        throw DiarizerTimelineError::invalidConfiguration(field, std::to_string(value),
                                                          "at least " + std::to_string(least));
    }
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? &clampedLogOdds : &unchanged;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    return {.numSpeakers = numSpeakers, .frameDurationSeconds = frameDurationSeconds};
}

// Built on the first call, which C++ makes safe across threads; the reference stays valid until
// the program shuts down.
const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const SecondsParameters& parameters) {
    const float frameDuration = parameters.frameDurationSeconds.value_or(0.08f);
    // Braced initializers are evaluated in order, so with several bad durations the error names
    // the first one listed here.
    return {
        .numSpeakers = parameters.numSpeakers.value_or(1),
        .frameDurationSeconds = frameDuration,
        .onsetThreshold = parameters.onsetThreshold,
        .offsetThreshold = parameters.offsetThreshold,
        .onsetPadFrames = framesOrThrow("onsetPadSeconds", parameters.onsetPadSeconds, frameDuration),
        .offsetPadFrames = framesOrThrow("offsetPadSeconds", parameters.offsetPadSeconds, frameDuration),
        .minFramesOn = framesOrThrow("minDurationOn", parameters.minDurationOn, frameDuration),
        .minFramesOff = framesOrThrow("minDurationOff", parameters.minDurationOff, frameDuration),
        .maxStoredFrames = parameters.maxStoredFrames,
        .activityType = parameters.activityType,
        .storeSegments = parameters.storeSegments,
    };
}

// The count passes through a 32-bit float, which is exact up to 2^24 frames; larger counts can
// read back slightly off.
float DiarizerTimelineConfig::onsetPadSeconds() const {
    return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
    return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
float DiarizerTimelineConfig::minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }

// Converts with the frame duration held at the time of the call, so set frameDurationSeconds
// first: a later change keeps the frames and alters the seconds. The assignment runs only once the
// conversion has returned, which is why a throw leaves the old count.
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = framesOrThrow("onsetPadSeconds", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = framesOrThrow("offsetPadSeconds", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = framesOrThrow("minDurationOn", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = framesOrThrow("minDurationOff", seconds, frameDurationSeconds);
}

void DiarizerTimelineConfig::validate() const {
    requireAtLeast("numSpeakers", numSpeakers, 1);
    // Every time and duration the timeline reports is a multiple of it.
    if (!(std::isfinite(frameDurationSeconds) && frameDurationSeconds > 0.0f)) {
        throw DiarizerTimelineError::invalidConfiguration(
            "frameDurationSeconds", NumberText::shortest(frameDurationSeconds), "a finite number of seconds above 0");
    }
    // These checks have to precede the sum below, which relies on no value being negative.
    requireAtLeast("onsetPadFrames", onsetPadFrames, 0);
    requireAtLeast("offsetPadFrames", offsetPadFrames, 0);
    requireAtLeast("minFramesOn", minFramesOn, 0);
    requireAtLeast("minFramesOff", minFramesOff, 0);
    if (maxStoredFrames) requireAtLeast("maxStoredFrames", *maxStoredFrames, 0);
    // The segmentation adds these to frame numbers and to the smallest-integer marks of a
    // fresh slot; below 2^62 in total, and with frame numbers below 2^62 too (no stream holds
    // that many), none of those sums can overflow.
    constexpr std::int64_t limit = std::int64_t{1} << 62;
    std::int64_t total = 0;
    for (const auto& [field, value] :
         {std::pair{"onsetPadFrames", onsetPadFrames}, std::pair{"offsetPadFrames", offsetPadFrames},
          std::pair{"minFramesOn", minFramesOn}, std::pair{"minFramesOff", minFramesOff}}) {
        // Comparing with the room left, rather than adding first, keeps the sum itself from
        // overflowing. With an onset pad of 2^62 and an offset pad of 1, the room left is 0 and
        // the error names offsetPadFrames; a total of exactly 2^62 passes.
        if (value > limit - total) {
            throw DiarizerTimelineError::invalidConfiguration(
                field, std::to_string(value), "small enough that the pads and minimum frames add up to at most 2^62");
        }
        total += value;
    }
}

}  // namespace sonwright

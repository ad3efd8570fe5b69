/*
 * Turns one chunk's speech probability into the next stream state and at most one start or end
 * event. A high probability opens speech and cancels any pending end; a low one inside speech
 * marks where silence began and closes speech once it has lasted long enough. All memory lives in
 * the state passed in, so chunks must be fed in order, each with the state returned for the one
 * before.
 */
#include "sonwright/vad/VadStreamTracker.hpp"

#include <algorithm>
#include <cmath>

#include "sonwright/vad/VadUnits.hpp"

namespace sonwright {

VadStreamResult VadStreamTracker::advance(const VadStreamState& state, float probability, std::int64_t chunkLength,
                                          VadState outputState, float defaultThreshold,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          int timeResolution) {
    using V = VadUnits;
    const float speechThreshold = config.speechThreshold(defaultThreshold);
    const float negativeThreshold = config.effectiveNegativeThreshold(speechThreshold);
    const auto counts = config.sampleCounts();

    // Works on a copy: the tests on `state` below still see the situation before this chunk.
    VadStreamResult result{state, std::nullopt, probability};
    VadStreamState& next = result.state;
    next.modelState = std::move(outputState);
    next.processedSamples = V::saturatingAdd(state.processedSamples, chunkLength);
    const std::int64_t newCount = next.processedSamples;

    std::optional<VadStreamEvent> event;
    if (probability >= speechThreshold) {
        if (!state.triggered) {
            // With 8,192 samples already fed, a 4,096-sample chunk and 1,600 of padding, the start
            // is 12,288 - 1,600 - 4,096 = 6,592.
            const std::int64_t start = V::saturatingSubtract(V::saturatingSubtract(newCount, counts.padding), chunkLength);
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(start, 0), std::nullopt};
        }
        next.tempEndSample.reset();
        next.triggered = true;
    } else if (probability < negativeThreshold && state.triggered) {
        if (!next.tempEndSample) next.tempEndSample = newCount;
        // Silence is measured by position, so chunks between the thresholds count towards it. With
        // a minimum of 12,000 and a first silent chunk ending at 20,480, speech closes at 32,768
        // and the end is 20,480 + 1,600 - 4,096 = 17,984.
        if (V::saturatingSubtract(newCount, *next.tempEndSample) >= counts.minSilence) {
            const std::int64_t end =
                V::saturatingSubtract(V::saturatingAdd(*next.tempEndSample, counts.padding), chunkLength);
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(end, 0), std::nullopt};
            next.tempEndSample.reset();
            next.triggered = false;
        }
    }
    // Between the thresholds (or NaN), and silence outside speech, change nothing.

    if (event && returnSeconds) event->time = eventTime(event->sampleIndex, timeResolution);
    result.event = event;
    return result;
}

double VadStreamTracker::eventTime(std::int64_t sampleIndex, int timeResolution) {
    const double seconds = static_cast<double>(sampleIndex) / static_cast<double>(VadUnits::sampleRate);
    const double scale = std::pow(10.0, timeResolution);
    // Dividing by a zero scale below would give NaN.
    if (scale == 0) return 0;
    const double scaled = seconds * scale;
    // 2^52: from here on every double is whole, so rounding changes nothing.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 4'503'599'627'370'496.0) return seconds;
    // For sample 6,592 and two decimal places, 0.412 s scales to 41.2, rounds to 41 and returns
    // 0.41.
    return std::round(scaled) / scale;
}

}  // namespace sonwright

/*
 * Turns per-frame silence probabilities into speech segments in one pass. A running count of
 * speech-like frames opens a segment, and a run of frames with too low a count, the length limit
 * or the end of the audio closes it.
 */
#include "sonwright/vad/fsmn/FsmnVadDecision.hpp"

#include <algorithm>

namespace sonwright {

std::vector<FsmnVadSegment> FsmnVadDecision::decide(std::span<const float> silence) {
    const auto frames = static_cast<std::int64_t>(silence.size());
    // NaN compares false, so it is never speech-like.
    const auto speechLike = [&](std::int64_t frame) {
        return frame >= 0 && silence[static_cast<std::size_t>(frame)] <= speechSilenceProbability;
    };
    const auto emit = [](std::vector<FsmnVadSegment>& into, std::int64_t start, std::int64_t end) {
        into.push_back({start * millisecondsPerFrame, end * millisecondsPerFrame});
    };

    std::vector<FsmnVadSegment> segments;
    std::int64_t window = 0;  // speech-like frames among the last 20, this one included
    bool inSpeech = false;
    std::int64_t start = 0;
    std::int64_t silentRun = 0;
    bool previousDense = false;
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        // Adds the entering frame and removes the one leaving; negative indices count as not
        // speech-like while the window fills.
        window += speechLike(frame) - speechLike(frame - windowFrames);
        if (!inSpeech) {
            if (window < startThreshold) continue;
            inSpeech = true;
            // A trigger at frame 114 starts the segment at frame 79, or 790 ms.
            start = std::max<std::int64_t>(0, frame - lookBackFrames);
            silentRun = 0;
            previousDense = true;
        } else if (window >= (previousDense ? denseThreshold : startThreshold)) {
            silentRun = 0;
            previousDense = true;
        } else {
            ++silentRun;
            previousDense = false;
            if (silentRun >= endSilenceFrames) {
                // At least 80 frames follow the trigger, so the end falls after the start.
                emit(segments, start, frame - endOffsetFrames);
                inSpeech = false;
                continue;
            }
        }
        // The window is kept after a cut, so continuing speech can reopen on the next frame.
        if (frame - start >= maximumSegmentFrames) {
            emit(segments, start, frame);
            inSpeech = false;
            previousDense = false;
        }
    }
    if (inSpeech) emit(segments, start, frames);
    return segments;
}

}  // namespace sonwright

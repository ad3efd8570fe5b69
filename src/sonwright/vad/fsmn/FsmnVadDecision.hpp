#pragma once
// The FSMN detector's decision: silence probabilities of consecutive 10 ms frames to speech
// segments in milliseconds, by a counting state machine over a sliding window of frames.
// Pure and stateless; touches no model.

#include <cstdint>
#include <span>
#include <vector>

#include "sonwright/vad/fsmn/FsmnVadSegment.hpp"

namespace sonwright {

struct FsmnVadDecision {
    static constexpr float speechSilenceProbability = 0.2f;  // at or below: the frame is speech-like
    static constexpr std::int64_t windowFrames = 20;          // frames counted, the current one included
    static constexpr std::int64_t startThreshold = 15;        // speech-like frames in the window to start
    static constexpr std::int64_t denseThreshold = 16;        // ... to stay dense after a dense frame
    static constexpr std::int64_t lookBackFrames = 35;        // a segment starts this far before its trigger
    static constexpr std::int64_t endSilenceFrames = 80;      // non-dense frames in a row that end speech
    static constexpr std::int64_t endOffsetFrames = 70;       // the end lies this far before the 80th
    static constexpr std::int64_t maximumSegmentFrames = 6'000;  // 60 s: longer speech is cut
    static constexpr std::int64_t millisecondsPerFrame = 10;

    // One segment per stretch of speech, in order. A frame is speech-like when its silence
    // probability is at most 0.2 (NaN is not). Speech starts when 15 of the last 20 frames are
    // speech-like, 35 frames before that frame (not before frame 0); it stays while the
    // window is dense (16 after a dense frame, 15 after one that was not); 80 frames in a row
    // that are not dense end it 70 frames before the 80th; a segment reaching 6,000 frames is
    // cut there; speech still open after the last frame ends with the audio. Never throws.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);
};

}  // namespace sonwright

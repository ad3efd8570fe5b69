#pragma once
// One chunk of a neural diarizer's output as the timeline takes it: the frames the model will
// not revise (finalized) and the frames after them that the next chunk may revise (tentative),
// each a frame-major array (slot s of frame f at f x numSpeakers + s).
//
// A plain value; any thread. The probability reads never fail: indices outside the chunk read 0.

#include <cstdint>
#include <vector>

namespace sonwright {

struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    // Frames in finalizedPredictions.
    std::int64_t finalizedFrameCount = 0;
    // Absolute frame of the first finalized frame.
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    // Frames in tentativePredictions.
    std::int64_t tentativeFrameCount = 0;

    // Absolute frame of the first tentative frame: startFrame + finalizedFrameCount.
    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // The finalized value of `speaker` in `frame` (0 is the chunk's first finalized frame);
    // 0 when either index is negative, frame >= finalizedFrameCount, speaker >= numSpeakers, or
    // the array is shorter than the frame count claims.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    // The same over the tentative frames, `frame` counted from the first tentative frame.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;

    bool operator==(const DiarizerChunkResult&) const = default;
};

}  // namespace sonwright

/*
 * Reads single speaker probabilities from a chunk's two frame-major arrays through one
 * bounds-checked helper.
 */
#include "sonwright/diarizer/core/DiarizerChunkResult.hpp"

namespace sonwright {

namespace {

float read(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker, std::int64_t frame,
           std::int64_t numSpeakers) {
    if (frame < 0 || speaker < 0 || frame >= frameCount || speaker >= numSpeakers) return 0.0f;
    // Checked against the array as well, so a chunk that overstates its frames reads 0 too.
    const auto count = static_cast<std::int64_t>(values.size());
    // Dividing avoids an overflow in frame * numSpeakers, and numSpeakers is at least 1 here. With
    // 7 values, 4 speakers and speaker 2, the limit is (7 - 1 - 2) / 4 = 1, so frame 1 reads index
    // 6 and frame 2 gives 0.
    if (speaker >= count || frame > (count - 1 - speaker) / numSpeakers) return 0.0f;
    return values[static_cast<std::size_t>(frame * numSpeakers + speaker)];
}

}  // namespace

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return read(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return read(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace sonwright

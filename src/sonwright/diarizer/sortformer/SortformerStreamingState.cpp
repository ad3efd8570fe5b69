/*
 * Prepares and empties the memory of one stream and turns released probability counts into frame
 * counts.
 */
#include "sonwright/diarizer/sortformer/SortformerStreamingState.hpp"

#include "sonwright/shared/Error.hpp"

namespace sonwright {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    // reserve adds capacity only, so the lengths of 0 still match the empty vectors.
    spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    // clear empties the vectors, while the resets below make both prediction arrays absent, as in
    // a fresh state.
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

namespace {

std::int64_t frames(std::size_t values, std::int64_t numSpeakers) {
    // Tested before dividing because a default-constructed result has 0 speakers; 24 values for 4
    // speakers are 6 frames.
    if (numSpeakers == 0) fatalError("StreamingUpdateResult with no speakers", "SortformerStateUpdater");
    return static_cast<std::int64_t>(values) / numSpeakers;
}

}  // namespace

std::int64_t StreamingUpdateResult::confirmedFrameCount() const { return frames(confirmed.size(), numSpeakers); }
std::int64_t StreamingUpdateResult::tentativeFrameCount() const { return frames(tentative.size(), numSpeakers); }

}  // namespace sonwright

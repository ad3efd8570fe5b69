/*
 * Walks a mel sequence core by core, copying each core with its available context into a
 * zero-filled buffer of fixed size; startFeat carries the position between calls.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3FeatureLoader.hpp"

#include <algorithm>

namespace sonwright {

// The clamp reads this->featSeq because the parameter has been moved from, so featSeq must stay
// declared before featLength.
Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel(config.chunkLeftContext * config.subsamplingFactor),
      rcMel(config.chunkRightContext * config.subsamplingFactor),
      coreMel(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      capacityMel(config.chunkMelFrames()),
      featSeq(std::move(featSeq)),
      // Never more frames than the sequence holds.
      featLength(std::clamp<std::int64_t>(featLength, 0,
                                          static_cast<std::int64_t>(this->featSeq.size()) / config.melFeatures)),
      featSeqLength(featSeqLength) {}

bool Nemotron3FeatureLoader::next(Nemotron3Chunk& chunk) {
    const std::int64_t start = startFeat;
    if (start >= featLength) return false;
    // With lcMel 8, coreMel 40, rcMel 8 and 100 frames, the core starting at 80 ends at 100, has 8
    // frames on the left and none on the right, and copies 28 frames from frame 72.
    const std::int64_t coreEnd = std::min(start + coreMel, featLength);
    chunk.leftOffset = std::min(lcMel, start);
    chunk.rightOffset = std::min(featLength - coreEnd, rcMel);
    const std::int64_t first = start - chunk.leftOffset;
    const std::int64_t frames = coreEnd + chunk.rightOffset - first;
    chunk.features.assign(static_cast<std::size_t>(capacityMel * melFeatures), 0.0f);
    std::copy_n(featSeq.begin() + first * melFeatures, frames * melFeatures, chunk.features.begin());
    chunk.length = std::max<std::int64_t>(std::min(frames, featSeqLength - start + chunk.leftOffset), 0);
    startFeat = coreEnd;
    return true;
}

}  // namespace sonwright

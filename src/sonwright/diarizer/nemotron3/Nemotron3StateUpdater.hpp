#pragma once
// Moves a Nemotron 3 stream's memory forward after one chunk went through the model: the
// chunk's valid embeddings join the FIFO, the oldest FIFO rows move into the speaker cache
// (at least spkcacheUpdatePeriod of them once the FIFO overflows, the whole FIFO after a
// chunk without a valid frame), and a speaker cache that would overflow is compressed back
// to its capacity, keeping per speaker the frames that represent it best. Also cuts the
// chunk's own 10 ms probabilities out of the model's packed output.
//
// The model's outputs are packed by validity: spkcacheLength cache rows, fifoLength FIFO
// rows, then the chunk's rows (left context, core, right context). A plain value; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"

namespace sonwright {

class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // Updates `state` and returns the chunk's result: upsampleFactor frames for each valid
    // core frame, a = chunkEncLength − lc kept within 0 … chunkEncFrames − lc − rc. Throws,
    // leaving `state` as it was, Nemotron3Error invalidState for contexts that are negative or
    // together exceed chunkEncFrames, and inferenceFailed when an output or the embeddings are
    // shorter than the rows this chunk reads.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    const Nemotron3Config& config() const { return config_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace sonwright

#pragma once
// After each chunk of the streaming Sortformer model, decides what the model remembers for the
// next one: releases the probabilities of the chunk's own frames (confirmed) and of its
// look-ahead (tentative), appends the chunk's embeddings to the FIFO, moves the oldest FIFO
// frames into the speaker cache, keeps the running mean embedding of silence, and compresses
// the cache back to spkcacheLen frames whenever it overflows.
//
// Arrays are frame-major. `preds` holds numSpeakers probabilities per frame for the cache
// frames the model was shown, then the FIFO frames, then the chunk's frames (left context, own
// frames, look-ahead); `chunk` holds preEncoderDims values per chunk frame in the same order.
//
// No state of its own and no lock: the caller serialises the updates of one state.

#include <cstdint>
#include <span>
#include <vector>

#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"
#include "sonwright/diarizer/sortformer/SortformerStreamingState.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    // One update of `state` for a chunk with `leftContext` and `rightContext` frames of context
    // (encoder frames). Throws SortformerError insufficientPredsLength or
    // insufficientChunkLength (also when the chunk holds fewer frames than its two contexts)
    // before any array of the state grows; the FIFO predictions may then already be refreshed.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    // 1 / (1 + e^-x) of every element.
    static std::vector<float> applySigmoid(std::span<const float> values);

    const SortformerConfig& config() const { return config_; }

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;

    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonwright

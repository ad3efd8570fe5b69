#pragma once
// What the streaming Sortformer model remembers between chunks: the speaker cache and the
// FIFO of pre-encoder embeddings (frame-major, preEncoderDims values per 80 ms frame), the
// speaker probabilities of their frames, and the running mean embedding of silence. A plain
// value owned by one stream and changed only by SortformerStateUpdater; the diarizer
// serialises access.

#include <cstdint>
#include <optional>
#include <vector>

#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"

namespace sonwright {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    // spkcacheLength x numSpeakers; absent until the cache is compressed for the first time.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    // fifoLength x numSpeakers; absent until the first chunk was added.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // An empty cache and FIFO with capacity reserved for the most either holds between two
    // compressions, and a zero silence mean of preEncoderDims values.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties every array (the silence mean too) and zeroes the counts; a cleaned state is
    // replaced by a fresh one before it serves another update.
    void cleanup();
};

// The speaker probabilities one update step releases (frame-major, numSpeakers per frame):
// the chunk's own frames, final, and its look-ahead frames, which later chunks predict again.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 0;

    std::int64_t confirmedFrameCount() const;
    std::int64_t tentativeFrameCount() const;
};

}  // namespace sonwright

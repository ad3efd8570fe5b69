#pragma once
// A PocketTTS voice, in one of two forms. A prepared voice (every voice the constants loader
// reads) carries a precomputed key-value cache snapshot and no prompt. A cloned voice carries
// its conditioning prompt, `promptLength` frames of PocketTtsConstants::embeddingDim floats
// laid end to end (frame k at k × 1024 … k × 1024 + 1023), and no snapshot. Plain values;
// safe to copy between threads.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

// A prepared voice's key-value cache for the flow language model.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // The layer's whole self-attention cache of shape [2, 1, cacheSeqLen, 16, 64] in
        // stored order: the keys of every filled position (position, head, width), then the
        // values in the same order.
        std::vector<float> cache;
        std::int64_t offset = 0;  // the layer's position counter
    };

    std::vector<LayerCache> layers;  // one per transformer layer, layer 0 first
    std::int64_t cacheSeqLen = 0;    // the filled positions S of every layer's cache
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // empty for a prepared voice
    std::int64_t promptLength = 0;   // prompt frames; 0 for a prepared voice
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;  // present for a prepared voice only
};

}  // namespace sonwright

#pragma once
// The CAM++ speaker embedder: a stretch of 16 kHz mono speech to one unit-length speaker
// embedding (192 values with the repository's models), compared by cosine similarity.
//
//     auto embedder = CampPlusEmbedder::load();          // fetches the models when needed
//     auto a = embedder->embed(firstSpeech);
//     auto b = embedder->embed(secondSpeech);
//     float similarity = CampPlusEmbedder::cosine(a, b);  // -1 … 1
//
// The preprocessor turns the waveform (samples times 32768) into features; the network turns
// those, exactly as given, into the embedding, which is scaled to unit length. There is no
// length limit, padding or trimming.
//
// Thread safety: a serialized object; embeddings on one embedder run one at a time. It keeps
// nothing between calls.
//
// Errors: ASRError processingFailed when a model output is missing; the runtime's
// MLModelError (empty audio included) and AudioConverterError pass through unchanged.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/speaker/CampPlusModels.hpp"

namespace sonwright {

class CampPlusEmbedder {
public:
    // The length of the embedding the repository's network gives. Documents the size; nothing
    // checks it.
    static constexpr std::size_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    CampPlusEmbedder(const CampPlusEmbedder&) = delete;
    CampPlusEmbedder& operator=(const CampPlusEmbedder&) = delete;

    // CampPlusModels::download without forcing, CampPlusModels::load of its folder, and an
    // embedder over them. Blocks; throws what those throw.
    static std::unique_ptr<CampPlusEmbedder> load(const DownloadProgressHandler& progressHandler = {});

    const CampPlusModels& models() const { return models_; }

    // The embedding of a whole audio file, converted to 16 kHz mono first.
    std::vector<float> embed(const std::filesystem::path& audioFile);
    // The embedding of 16 kHz mono samples (nominally -1 to 1; nothing clips or checks them):
    // every value of the network's "embedding" output in storage order, divided by their
    // Euclidean length (all zeros stay zeros; no values give an empty result).
    std::vector<float> embed(std::span<const float> audio);

    // Σ a[i] × b[i] over the indices both have, in index order, in 32-bit float; 0 when
    // either is empty. Of two embeddings, their cosine similarity (not clamped).
    static float cosine(std::span<const float> a, std::span<const float> b);

private:
    const CampPlusModels models_;
    std::mutex mutex_;
};

}  // namespace sonwright

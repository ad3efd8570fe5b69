#pragma once
// The streaming diarizer's speaker embeddings: runs the masked embedding model once per local
// speaker of a chunk. The model sees the chunk's waveform and a per-frame mask saying which
// segmentation frames belong to the speaker, and returns one 256-value embedding.
//
//     EmbeddingExtractor extractor(models.embeddingModel);
//     auto embeddings = extractor.getEmbeddings(chunk, masks, 10.0f);   // one per mask
//
// Model interface: inputs "waveform" Float32 [3, 160000] (ten seconds at 16 kHz; only row 0
// carries the request) and "mask" Float32 [3, F] (F = the masks' length; only row 0 is set);
// output "embedding" whose first 256 values (any numeric type) are row 0's embedding.
//
// Audio shorter than ten seconds is repeated end to end to fill the waveform row, and each
// mask is cut to the frames real audio covers and repeated the same way, so a short stretch
// of speech is embedded as if it filled the window.
//
// Holds the model, its logger and its own pool of aligned arrays; no lock: one call at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class ANEMemoryOptimizer;

class EmbeddingExtractor {
public:
    static constexpr std::int64_t embeddingSize = 256;
    static constexpr std::int64_t waveformRows = 3;
    static constexpr std::int64_t waveformLength = 160'000;  // samples per row

    // Logs "EmbeddingExtractor ready with ANE memory optimizer". Throws DiarizerError
    // processingFailed for a null model.
    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);
    ~EmbeddingExtractor();
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    const std::shared_ptr<coreml::MLModel>& wespeakerModel() const { return wespeakerModel_; }

    // One embedding of 256 values per mask, in mask order, not normalised. A mask whose sum
    // (in frames) is below `minActivityThreshold` gets 256 zeros without a model run, as does
    // every mask when the model has no "embedding" output. No masks: no embeddings and no
    // model run. Throws DiarizerError invalidArrayBounds when the masks differ in length,
    // processingFailed when the "embedding" output holds fewer than 256 values,
    // memoryAllocationFailed when an input cannot be allocated; the model's errors pass
    // through unchanged. A failure discards the embeddings already computed.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    // The mask frames real audio covers: min(F, (F × n + 80,000) ÷ 160,000) for n samples,
    // the nearest frame, halves up.
    static std::int64_t validFrameCount(std::int64_t frames, std::int64_t sampleCount);

private:
    AppLogger logger_{"EmbeddingExtractor"};
    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonwright

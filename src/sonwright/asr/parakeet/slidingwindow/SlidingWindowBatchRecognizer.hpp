#pragma once
// The batch recogniser as the sliding-window recogniser uses it: one window decoded at a time
// with the stream's carried decoder state, and the vocabulary of the loaded models.
//
// AsrManagerBatchRecognizer serves it with an AsrManager; tests bring scripted ones (windows,
// failures, delays). Implementations must allow their operations from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"

namespace sonwright {

class SlidingWindowBatchRecognizer {
public:
    virtual ~SlidingWindowBatchRecognizer() = default;

    // Decoder layers of the loaded models (1 for tdtCtc110m, otherwise 2; 2 without models).
    virtual std::int64_t decoderLayerCount() const = 0;
    // The vocabulary of the loaded models; never null (empty without models).
    virtual std::shared_ptr<const AsrVocabulary> vocabulary() const = 0;
    // One window of at most 240000 samples, as AsrManager::transcribeChunk: the window's new
    // tokens with their frames counted from its first sample, and the number of trailing
    // previous tokens it decoded again. Throws the model's errors, or CancellationError once
    // `stop` is requested.
    virtual AsrManager::ChunkTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                           const std::vector<std::int64_t>& previousTokens,
                                                           const std::vector<std::int64_t>& previousTokenTimestamps,
                                                           std::int64_t globalFrameOffset, bool isLastChunk,
                                                           std::optional<Language> language, std::stop_token stop) = 0;
    // Releases the loaded models.
    virtual void cleanup() = 0;
};

class AsrManagerBatchRecognizer final : public SlidingWindowBatchRecognizer {
public:
    explicit AsrManagerBatchRecognizer(std::shared_ptr<AsrManager> asrManager) : asrManager_(std::move(asrManager)) {}

    const std::shared_ptr<AsrManager>& asrManager() const { return asrManager_; }

    std::int64_t decoderLayerCount() const override { return asrManager_->decoderLayerCount(); }
    std::shared_ptr<const AsrVocabulary> vocabulary() const override;
    AsrManager::ChunkTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                   const std::vector<std::int64_t>& previousTokens,
                                                   const std::vector<std::int64_t>& previousTokenTimestamps,
                                                   std::int64_t globalFrameOffset, bool isLastChunk,
                                                   std::optional<Language> language, std::stop_token stop) override {
        return asrManager_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                            globalFrameOffset, isLastChunk, language, std::move(stop));
    }
    void cleanup() override { asrManager_->cleanup(); }

private:
    std::shared_ptr<AsrManager> asrManager_;
};

}  // namespace sonwright

#pragma once
// The Canary recogniser: 16 kHz mono audio, or an audio file, to plain text.
//
//     auto manager = CanaryManager::load(CanaryPrecision::int8);
//     std::string text = manager->transcribe(samples);
//     std::string fromFile = manager->transcribe(std::filesystem::path("talk.wav"));
//
// Each window of at most 15 s (240,000 samples) runs the preprocessor, the encoder and a
// greedy loop of decoder and projection calls until the end token or the decoder's sequence
// length. Longer audio is cut into windows starting every 12 s (3 s overlap) whose token
// streams are joined at their seams. The result has no timings.
//
// One transcription at a time per manager: every public call holds the manager's lock for
// its whole duration. Different managers run independently; they may share one CanaryModels.
// Nothing is kept between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sonwright/asr/canary/CanaryModels.hpp"
#include "sonwright/download/CanaryPrecision.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

class CanaryManager {
public:
    using Tokens = std::vector<std::int64_t>;

    // The models must all be loaded (none null) and the prompt non-empty (the first generated
    // token reads the hidden state of the prompt's last position); otherwise
    // ASRError.processingFailed naming what is missing.
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);

    // CanaryModels::download (not forced) and load, then a manager with the English
    // transcription prompt. Throws what those throw.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision,
                                               const DownloadProgressHandler& progressHandler = {});

    const CanaryModels& models() const { return models_; }
    const std::vector<std::int32_t>& prompt() const { return prompt_; }

    // The text of `audio` (16 kHz mono). Any length, empty included (a window of silence).
    // Throws ASRError.processingFailed when a model gives no usable output ("Canary
    // preprocessor produced no `processed`", "Canary encoder produced no `encoder`", "Canary
    // decoder produced no `decoder`", "Canary projection produced no `logits`", or a message
    // naming an output smaller than the extents read), and the runtime's errors unchanged.
    std::string transcribe(std::span<const float> audio);
    // The file converted to 16 kHz mono first; AudioConverterError passes through.
    std::string transcribe(const std::filesystem::path& audioURL);

    // Windows of `sampleCount` samples as [start, end) pairs: one when it fits in 240,000
    // samples (also for 0), else starts every 192,000 samples until a window reaches the end.
    static std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t sampleCount);

    // The decoder's sequence length: the last dimension of its declared "input_ids" shape, or
    // CanaryConfig.maxDecoderSteps when it declares none.
    static std::int64_t decoderSequenceLength(const coreml::MLModel& decoder);

    // Pieces of `ids` joined, "▁" made spaces, special tokens written "<|…|>" removed,
    // horizontal white space trimmed at both ends.
    std::string detokenize(std::span<const std::int64_t> ids) const;

    // The decoder's "encoder_embeddings" ([1, 188, 1024] float32, time-major) from an
    // "encoder" output ([1, ≥1024, ≥188]: channels on the second axis, time on the third, read
    // through its strides), and its "encoder_mask" ([1, 188] float32): 1.0 for the first
    // min(max(encoderLength, 1), 188) frames. All 188 frames are copied whatever the length.
    // Throws ASRError.processingFailed naming "encoder" when it is smaller than that.
    static std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>> makeDecoderContext(
        const coreml::MLMultiArray& encoder, std::int64_t encoderLength);

    // Copies position `position` of a "decoder" output ([1, ≥L, ≥1024], read through its
    // strides) into `hidden` ([1, 1024] float32, contiguous). The caller has checked the shape.
    static void copyHiddenRow(const coreml::MLMultiArray& decoderOutput, std::int64_t position,
                              coreml::MLMultiArray& hidden);

private:

    Tokens transcribeWindow(std::span<const float> audio) const;
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>> runPreprocessor(
        std::span<const float> audio) const;
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::int64_t> runEncoder(
        const std::shared_ptr<coreml::MLMultiArray>& mel, const coreml::MLMultiArray& melLength) const;
    Tokens greedyDecode(const std::shared_ptr<coreml::MLMultiArray>& embeddings,
                        const std::shared_ptr<coreml::MLMultiArray>& encoderMask) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    std::int64_t sequenceLength_;
    std::mutex mutex_;
};

}  // namespace sonwright

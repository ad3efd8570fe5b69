#pragma once
// The SenseVoice recogniser: one utterance of 16 kHz mono audio (or an audio file) to text,
// with the bracketed tags the model writes first ("<|ja|><|NEUTRAL|>…") split off into a tag
// list and a language.
//
//     auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
//     auto result = manager->transcribeDetailed(samples);   // result.text, .language, .tags
//
// One preprocessor call, one encoder call over the smallest length bucket that holds the
// features (at most 1800 frames; longer input is cut with a warning), greedy CTC over the
// valid frames. One transcription at a time per manager; nothing kept between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sonwright/asr/sensevoice/SenseVoiceModels.hpp"

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct SenseVoiceTranscription {
    std::string text;                     // without tags, trimmed
    std::optional<std::string> language;  // the first known language tag, else the first tag
    std::vector<std::string> tags;        // inner texts of every tag, in order

    bool operator==(const SenseVoiceTranscription&) const = default;
};

class SenseVoiceManager {
public:
    // The models must be loaded (none null): ASRError.processingFailed names the missing one.
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language = SenseVoiceConfig::defaultLanguage,
                      std::int32_t textNorm = SenseVoiceConfig::defaultTextNorm);

    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    const SenseVoiceModels& models() const { return models_; }
    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }

    // Throw ASRError.processingFailed when a model gives no usable output (the output is
    // named), the runtime's and the audio converter's errors unchanged.
    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

    // Splits a raw decoded text into text, tags and language.
    static SenseVoiceTranscription splitTags(const std::string& raw);

private:
    std::shared_ptr<coreml::MLMultiArray> runPreprocessor(std::span<const float> audio) const;
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::int64_t> runEncoder(const coreml::MLMultiArray& features) const;
    std::string decodeRaw(const coreml::MLMultiArray& logits, std::int64_t validFrames) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    mutable std::mutex mutex_;
};

}  // namespace sonwright

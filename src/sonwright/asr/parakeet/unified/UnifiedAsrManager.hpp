#pragma once
// The offline engine of the unified Parakeet 0.6B models: whole recordings in 15 s windows
// that overlap by 2 s, each decoded from a fresh decoder state and joined at the seams by the
// batch recogniser's merge; optional rewriting against a custom vocabulary. It also serves
// the streaming interface by buffering: appended audio is transcribed in one pass at finish().
//
//     UnifiedAsrManager engine;                 // int8 encoder, CPU and Neural Engine
//     engine.loadModels();                      // fetches into the model cache when needed
//     std::string text = engine.transcribe(samples);   // 16 kHz mono
//
// Model folder ("parakeet-unified-en-0.6b"): "parakeet_unified_encoder_int8.mlmodelc" (or
// "parakeet_unified_encoder.mlmodelc" for fp16), "parakeet_unified_decoder.mlmodelc",
// "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json".
//   encoder  "mel" float32 [1, 128, 1501], "mel_length" int32 [1] → "encoder" [1, hidden, T]
//            (32- or 16-bit floats), "encoder_length" [1]
//   decoder and joint: see UnifiedRnntDecoder.
// The decoder and joint run on the CPU; the int8 encoder asked for all units gets CPU and
// Neural Engine.
//
// Thread safety: operations may be called from any thread and run one at a time. The partial
// callback is called at the end of finish() on the calling thread, outside the engine's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedModels.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedStreamingWindower.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

struct ChunkToken;
struct CtcModels;
struct CustomVocabularyContext;

class UnifiedAsrManager final : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    // `configuration` absent: CPU and Neural Engine with low-precision accumulation allowed.
    // Only the sample rate, frame size, mel bands and decoder fields of `config` matter here.
    explicit UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = {},
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;
    coreml::MLModelConfiguration mlConfiguration() const;
    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }

    // loadModels with the default models folder, the engine's configuration, no progress.
    void loadModels() override;
    // Loads `to`/"parakeet-unified-en-0.6b" (default: the models folder), fetching missing
    // files first, with one purge and fetch again when a load fails for a reason a fresh
    // download can cure. A given `configuration` replaces the engine's.
    void loadModels(std::optional<std::filesystem::path> to, std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler);
    // Loads a folder holding the model files. Pieces loaded before a failure stay; the engine
    // then reports notInitialized until a load succeeds.
    void loadModelsFrom(const std::filesystem::path& folder);
    // The loaded encoder, decoder and joint (null before loading), for callers that check
    // where they run.
    std::shared_ptr<const coreml::MLModel> encoderModel() const;
    std::shared_ptr<const coreml::MLModel> decoderModel() const;
    std::shared_ptr<const coreml::MLModel> jointDecisionModel() const;

    // Builds a boosting session (its errors pass on and the previous one stays); from then on
    // every transcript is rescored against `vocabulary`. Config default: the session's ITN one.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Rescores every transcript with `rescoring` (null: no rescoring); `termCount` for the log.
    void configureVocabularyRescoring(UnifiedVocabularyRescoring rescoring, std::size_t termCount);

    // The text of 16 kHz mono samples. Throws ASRError notInitialized before loading;
    // processingFailed for missing or malformed model outputs; the runtime's errors.
    std::string transcribe(std::span<const float> samples);
    // The same for a platform buffer in any format (converted first).
    std::string transcribe(const platform::PCMBuffer& buffer);
    // The text and the unrescored token timings (seconds, the last ending within the clip).
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

    // Timings of merged tokens: ids outside `vocabulary` are skipped; each token lasts one
    // frame, shortened to the next start; the last ends by `clipDuration` (not before its start).
    static std::vector<TokenTiming> tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                 std::optional<double> clipDuration);

    // ---- The streaming interface, by buffering --------------------------------------------

    void appendAudio(const platform::PCMBuffer& buffer) override;
    // Does nothing: the text comes at finish().
    void processBufferedAudio() override;
    // Transcribes everything appended, empties the buffer and reports the text to the callback.
    // On failure the audio stays buffered for a retry.
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // The text of the last finish().
    std::string getPartialTranscript() const override;
    // The converted samples appended since the last finish() or reset().
    std::vector<float> bufferedAudio() const;

private:
    std::vector<ChunkToken> decodedTokensLocked(std::span<const float> samples);
    std::vector<ChunkToken> transcribeWindowLocked(std::span<const float> samples, std::int64_t chunkStart,
                                                   std::int64_t chunkEnd);
    std::string textLocked(const std::vector<ChunkToken>& merged) const;
    std::string rescoreLocked(const std::string& text, const std::vector<ChunkToken>& merged,
                              std::span<const float> samples) const;
    std::string transcribeLocked(std::span<const float> samples);

    const AppLogger logger_{"UnifiedOffline"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;

    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    UnifiedModels models_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    UnifiedVocabularyRescoring vocabularyBoosting_;
};

}  // namespace sonwright

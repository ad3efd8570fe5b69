#pragma once
// The live engine of the unified Parakeet 0.6B models. Audio is cut into encoder windows of
// left context (70 frames), chunk and look-ahead; the streaming encoder sees each whole window
// and only the chunk's frames not decoded before are decoded, with a decoder state that
// carries over from window to window. Each window appends text and token timings at once.
// With a custom vocabulary, text is instead committed in segments of about 15 s that are
// rescored once enough audio has arrived, and at finish().
//
//     StreamingUnifiedAsrManager engine(std::nullopt, UnifiedConfig{.chunkFrames = 2, .rightFrames = 2});
//     engine.loadModels();
//     engine.setPartialTranscriptCallback([](const std::string& text) { show(text); });
//     for (const auto& buffer : capture) {
//         engine.appendAudio(buffer);
//         engine.processBufferedAudio();
//     }
//     std::string text = engine.finish();
//
// Model folder ("parakeet-unified-en-0.6b"): "parakeet_unified_encoder_streaming_<left>_
// <chunk>_<right>_int8.mlmodelc" (no "_int8" for fp16), "parakeet_unified_decoder.mlmodelc",
// "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json". The encoder takes
// "mel" [1, 128, windowSamples / 160 + 1]; see UnifiedAsrManager for the rest.
//
// Thread safety: operations may be called from any thread and run one at a time. The partial
// callback runs on the calling thread inside the operation that produced the text, after the
// engine's lock is released, with the whole transcript so far.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/WordTiming.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedModels.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedStreamingWindower.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

struct CtcModels;
struct CustomVocabularyContext;

class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // `configuration` absent: CPU and Neural Engine with low-precision accumulation allowed.
    // Throws ASRError processingFailed for a `config` that validate() refuses.
    explicit StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                        UnifiedConfig config = {},
                                        UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~StreamingUnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (<latencyMs>ms)".
    std::string displayName() const override;
    coreml::MLModelConfiguration mlConfiguration() const;
    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    std::shared_ptr<const coreml::MLModel> encoderModel() const;

    // As UnifiedAsrManager's, with this geometry's streaming encoder.
    void loadModels() override;
    void loadModels(std::optional<std::filesystem::path> to, std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler);
    void loadModelsFrom(const std::filesystem::path& folder);

    // Builds a boosting session (errors pass on, nothing changes); the text so far stays in
    // front, and only audio arriving from now on is kept for rescoring.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // The same with any rescoring (it must not throw); `termCount` for the log.
    void configureVocabularyRescoring(UnifiedVocabularyRescoring rescoring, std::size_t termCount);

    // Converts and buffers; decodes nothing and needs no models.
    void appendAudio(const platform::PCMBuffer& buffer) override;
    // Decodes every window the buffered audio completes. Throws ASRError notInitialized before
    // loading; processingFailed for malformed model outputs. A failed window is not planned
    // again.
    void processBufferedAudio() override;
    // Decodes the rest, look-ahead included, commits every pending segment and returns the
    // transcript. After it nothing more is decoded until reset().
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    // The converted samples the engine holds: those no window has taken yet and the left
    // context that later windows still need.
    std::vector<float> bufferedAudio() const;

    // The timings produced since the last call (never rescored), taken away.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    // Where a segment of uncommitted timings ends: absent for none; all of them when forced;
    // else before the last word start, when that is not the first timing.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // The timings that start at or after `segmentStartSeconds`, shifted to start there (ends
    // clamped at 0).
    static std::vector<TokenTiming> segmentLocalTimings(std::span<const TokenTiming> timings,
                                                        double segmentStartSeconds);

private:
    using Notifications = std::vector<std::string>;

    void requireModelsLocked() const;
    void processWindowLocked(const UnifiedStreamingWindower::WindowPlan& plan, Notifications& notifications);
    void drainWindowsLocked(bool isFinal, Notifications& notifications);
    std::string currentTranscriptLocked() const;
    void maybeRescoreSegmentLocked(bool force, Notifications& notifications);
    void dropVocabAudioLocked(std::int64_t count);
    void trimSamplesLocked();
    void notify(const Notifications& notifications) const;

    const AppLogger logger_{"UnifiedStreaming"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;

    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    UnifiedModels models_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    UnifiedVocabularyRescoring vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace sonwright

#pragma once
// The batch speech recogniser: 16 kHz mono samples in, an ASRResult out.
//
//     auto models = AsrModels::loadLocal(folder, AsrModelVersion::v3);
//     AsrManager manager(ASRConfig::defaultConfig());
//     manager.loadModels(models);
//     auto state = TdtDecoderState::make(2);
//     ASRResult result = manager.transcribe(samples, state);
//
// One engine owns an installed model set (kept as an immutable shared snapshot) and its
// settings; the decoder state belongs to the caller, so one engine serves any number of
// callers at once as long as each passes its own state. Every operation may be called from
// any thread. The engine's lock guards only the snapshot and is never held across a model
// call, so callbacks into the engine during a transcription cannot deadlock.
//
// Audio of up to one model window (240000 samples, 15 s) is decoded in one pass, longer audio
// in overlapping chunks by a ChunkProcessor on a pool of engines sharing this engine's models
// (the caller's decoder state is then left untouched). Failures are
// ASRError (notInitialized, invalidAudioData, processingFailed), the model runtime's errors,
// or CancellationError when the caller's stop token is triggered.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <filesystem>

#include "coreml/MLFeatureProvider.hpp"
#include "platform/PCMBuffer.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "sonwright/asr/parakeet/ASRConfig.hpp"
#include "sonwright/asr/parakeet/ASRResult.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/AsrTokenProcessing.hpp"
#include "sonwright/asr/parakeet/tdt/InferenceLengthPolicy.hpp"
#include "sonwright/asr/parakeet/tdt/WindowSeam.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtHypothesis.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/Language.hpp"
#include "sonwright/shared/ProgressEmitter.hpp"

namespace sonwright {

class AsrManager {
public:
    // Arguments of one window decode beside the samples and the decoder state.
    struct InferenceRequest {
        // Real samples before the caller padded the buffer with zeros; all of them when absent.
        std::optional<std::int64_t> originalLength;
        // Encoder frames holding real audio; ceil(originalLength / 1280) when absent.
        std::optional<std::int64_t> actualAudioFrames;
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = false;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame;
        std::optional<std::int64_t> initialTimeIndexOverride;
    };

    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    // What one window of transcribeChunk adds. The caller drops its last
    // `droppedPreviousTokens` committed tokens, then appends `tokens` at `timestamps` +
    // globalFrameOffset (the timestamps are counted from the window's first frame).
    struct ChunkTranscription {
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> timestamps;
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokens = 0;
    };

    // The records of the window seam's word helpers (see WindowSeam).
    using WordRecord = WindowSeam::WordRecord;
    using SeamReconciliation = WindowSeam::Reconciliation;
    using SeamReconciliationInput = WindowSeam::Input;

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    // 1 for an installed tdtCtc110m set, otherwise 2.
    std::int64_t decoderLayerCount() const;
    // The configured override, else false for v3, vantor and kelmar and true otherwise.
    bool melChunkContext() const;
    // Options handed to every preprocessor and encoder prediction of this engine.
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    // The open progress session's stream, opening one when none is open.
    ProgressEmitter::Stream transcriptionProgressStream();
    // Whether a usable model set is installed.
    bool isAvailable() const;
    // The installed set, or null.
    std::shared_ptr<const AsrModels> models() const;
    // The installed (or last installed) vocabulary; empty before any set was installed.
    std::shared_ptr<const AsrVocabulary> vocabulary() const;

    // Installs a model set, replacing any earlier one, with its vocabulary and punctuation ids.
    void loadModels(AsrModels models);
    // The preprocessor input: "audio_signal" [1, n] float and "audio_length" [1] int32
    // (`actualLength`, or n when absent).
    std::shared_ptr<coreml::MLFeatureProvider> preparePreprocessorInput(std::span<const float> samples,
                                                                        std::optional<std::int64_t> actualLength) const;
    // Empties the shared model-array pool (the engine keeps none of its own).
    void reset();
    // Releases the model set; the vocabulary stays, transcriptions fail with notInitialized.
    void cleanup();

    // Sample-array entry point. Up to one model window (240000 samples, 15 s) is decoded in one
    // pass on the caller's decoder state; longer audio goes through the chunk road, which
    // leaves that state untouched and reports progress on transcriptionProgressStream().
    // Shorter than 0.3 s gives invalidAudioData; no models notInitialized.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // Platform buffer entry point: converts the buffer to 16 kHz mono, then as transcribe.
    // Conversion failures pass on unchanged.
    ASRResult transcribeBuffer(const platform::PCMBuffer& buffer, TdtDecoderState& decoderState,
                               std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // File entry point: with streaming enabled, a file whose estimated length at the engine's
    // rate exceeds config().streamingThreshold() goes through transcribeDiskBacked; any other
    // file is converted in memory and transcribed as samples. File and conversion failures
    // pass on unchanged.
    ASRResult transcribeFile(const std::filesystem::path& file, TdtDecoderState& decoderState,
                             std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // Whether a file of `fileFrames` frames at `fileSampleRate` holds more than
    // `streamingThreshold` samples at the engine's rate. An estimate that is not finite (a rate
    // of 0 or NaN) or beyond the integer range counts as more.
    static bool exceedsStreamingThreshold(double engineSampleRate, double fileSampleRate, std::int64_t fileFrames,
                                          std::int64_t streamingThreshold);

    // Converts the file into a memory-mapped temporary file of samples and decodes it through
    // the chunk road; the temporary file is deleted on every path. The caller's decoder state
    // is neither read nor written (each chunk starts fresh).
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // The transcription driver behind transcribe: checks, frame alignment, zero fill to one
    // window, decode, result.
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, std::stop_token stop = {});

    // One window through preprocessor, encoder and decoder, with the empty-decode recovery of
    // the v3-family editions. `samples` are already padded by the caller.
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                                  const InferenceRequest& request, std::stop_token stop = {});

    // One window of a sequence the caller cuts itself, given the tokens it committed so far.
    // With committed tokens and their (global) frames, the window is decoded again from its
    // start on a fresh decoder state that replaces the caller's, emitting from 5 frames before
    // the committed trailing word; that word is reconciled with the window's first words and
    // tokens repeating committed ones are removed. Without committed frames (absent or empty)
    // the caller's state carries on and only the duplicate removal runs. Decode failures pass on.
    ChunkTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                       const std::vector<std::int64_t>& previousTokens,
                                       const std::optional<std::vector<std::int64_t>>& previousTokenTimestamps,
                                       std::int64_t globalFrameOffset, bool isLastChunk,
                                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // ---- Word helpers of the window seam: pure, and thin names for SentencePieceWords and
    // WindowSeam, where they are documented and tested.
    static std::string wordCore(std::span<const std::string> pieces);
    static std::optional<std::int64_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static bool isPunctuationPiece(const std::string& piece);
    // `index` must lie inside `pieces`.
    static bool startsWordPiece(const std::vector<std::string>& pieces, std::size_t index);
    static std::size_t wordExtent(const std::vector<std::string>& pieces, std::size_t from);
    static std::vector<WordRecord> words(const std::vector<std::string>& pieces,
                                         const std::vector<std::int64_t>& timestamps, std::size_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    static SeamReconciliation reconcileFinalWindowSeam(const SeamReconciliationInput& input);

    // Token ids to text by the installed (or last installed) vocabulary.
    std::string convertTokensToText(std::span<const std::int64_t> ids) const;
    std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                std::span<const std::int64_t> timestamps,
                                                std::span<const float> confidences,
                                                std::span<const std::int64_t> tokenDurations) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;
    AsrTokenProcessing::DeduplicationResult removeDuplicateTokenSequence(
        std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
        const std::optional<std::vector<std::int64_t>>& previousTimestamps = std::nullopt,
        const std::optional<std::vector<std::int64_t>>& currentTimestamps = std::nullopt,
        std::int64_t frameTolerance = 25,
        const std::optional<std::set<std::int64_t>>& punctuationTokens = std::nullopt) const;

    // The set of encoder/preprocessor features built from (name, array) pairs; a later pair
    // replaces an earlier one of the same name, a null array removes it.
    static std::shared_ptr<coreml::MLFeatureProvider> createFeatureProvider(
        const std::vector<std::pair<std::string, std::shared_ptr<coreml::MLMultiArray>>>& features);
    // A provider whose "mel_length" declares every frame of a three-dimensional "mel".
    static std::shared_ptr<coreml::MLFeatureProvider> declaringFullMelLength(
        std::shared_ptr<coreml::MLFeatureProvider> provider);

private:
    // Everything a transcription reads, taken in one step under the lock.
    struct Snapshot {
        std::shared_ptr<const AsrModels> models;
        std::shared_ptr<const AsrVocabulary> vocabulary;
        std::shared_ptr<const std::set<std::int64_t>> punctuationTokenIds;
    };
    Snapshot snapshot() const;
    void install(AsrModels models);

    InferenceResult runInference(const Snapshot& snapshot, std::span<const float> samples,
                                 TdtDecoderState& decoderState, const InferenceRequest& request,
                                 InferenceLengthPolicy policy, const std::stop_token& stop) const;
    // The TDT decode of one encoded window, with the settings of the installed edition.
    TdtHypothesis decode(const Snapshot& snapshot, const std::shared_ptr<coreml::MLMultiArray>& encoded,
                         std::int64_t encoderSequenceLength, std::int64_t actualFrames, TdtDecoderState& decoderState,
                         const InferenceRequest& request, const std::stop_token& stop) const;
    std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
        const coreml::MLModel& encoder, std::shared_ptr<coreml::MLFeatureProvider> preprocessorOutput,
        const coreml::MLFeatureProvider& originalInput) const;

    const AppLogger logger_{"ASR"};
    const ASRConfig config_;
    // Always 16 kHz mono float, whatever config().sampleRate() says.
    const AudioConverter audioConverter_{ASRConstants::sampleRate};
    const coreml::MLPredictionOptions predictionOptions_{};
    ProgressEmitter progressEmitter_;

    mutable std::mutex mutex_;
    std::shared_ptr<const AsrModels> models_;
    std::shared_ptr<const AsrVocabulary> vocabulary_;
    std::shared_ptr<const std::set<std::int64_t>> punctuationTokenIds_;
};

}  // namespace sonwright

#pragma once
// The streaming engine of the 120M end-of-utterance Parakeet models: live audio is cut into
// overlapping chunks (StreamingChunkSize), each chunk runs through a cache-aware streaming
// encoder whose caches are fed back from chunk to chunk, its valid frames are decoded greedily
// (RnntDecoder), and the engine keeps the token ids, their times and raw pieces. When the
// model emits its end-of-utterance token and no text follows for the debounce time, the
// utterance end is confirmed once and reported.
//
//     StreamingEouAsrManager engine(std::nullopt, StreamingChunkSize::ms160, 1280);
//     engine.loadModels();                        // fetches into the model cache when needed
//     engine.setPartialCallback([](const std::string& text) { show(text); });
//     engine.setEouCallback([](const std::string& text) { utteranceEnded(text); });
//     for (const auto& buffer : capture) engine.process(buffer);
//     std::string text = engine.finish();
//     engine.reset();                             // before the next stream
//
// Model folder: "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
// "vocab.json", and optionally "decoder_joint_decision_fused.mlmodelc", which decodes with one
// model call per step when QUIRN_EOU_FUSED is exactly "1". Encoder: "audio_signal" float32
// [1, 128, melFrames] (log-mel, band-major), "audio_length" int32 [1], "pre_cache" [1, 128,
// preCacheSize], "cache_last_channel" [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
// "cache_last_channel_len" int32 [1] → "encoded_output" [1, H, T] and "new_" + each cache
// name. Token times are validOutputLen frames per chunk of 40, 80 or 80 ms, in milliseconds
// from the start of the stream (or its last reset).
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// the engine's own lock (ChunkedStreamingEngine). The callbacks run on the calling thread
// inside the operation that decoded the chunk, after its tokens are accounted for; calling the
// engine from inside a callback is refused with ASRError processingFailed. An exception a
// callback throws passes on to the caller once the chunk is fully accounted for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/streaming/ChunkedStreamingEngine.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingChunkSize.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class AudioMelSpectrogram;
class RnntDecoder;

class StreamingEouAsrManager final : public ChunkedStreamingEngine,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    static constexpr std::string_view fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

    // `configuration` is used for every model load (absent: CPU and Neural Engine with
    // low-precision accumulation allowed). A debounce of 0 or less confirms an utterance end in
    // the chunk that reports it. `debugFeatures` keeps every chunk's mel features for
    // saveDebugFeatures.
    explicit StreamingEouAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    std::int64_t eouDebounceMs = 1'280, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    // ---- Settings and state --------------------------------------------------------------

    // "Parakeet EOU 120M (<durationMs>ms)"; 630 for ms320.
    std::string displayName() const override;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    // Whether an utterance end was confirmed since the last reset (it latches).
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    void setEouDebounceMs(std::int64_t milliseconds);
    coreml::MLModelConfiguration configuration() const;
    // Chunks decoded since the last reset.
    std::int64_t processedChunks() const;

    // ---- Loading -------------------------------------------------------------------------

    // loadModels and loadModelsFrom come from ChunkedStreamingEngine. loadModels(to,
    // configuration, progressHandler) loads `to` (default: the models folder's
    // "parakeet-eou-streaming") / the chunk size's repository folder
    // ("parakeet-eou-streaming/160ms", …), fetching missing files first and, when the first
    // load fails for a reason a fresh download can cure, deleting and fetching the folder once
    // more. loadModelsFrom loads an existing model folder: the three models, the vocabulary
    // ("vocab.json", a JSON object of token pieces), the fused model when asked for and
    // present; then zeroes the caches and empties the sample buffer. It throws the runtime's
    // coreml::MLModelError and Tokenizer::Error; on failure the engine keeps what it had
    // loaded before.

    // Zero-filled encoder caches for a new stream.
    void resetStates();

    // ---- Streaming -----------------------------------------------------------------------

    // appendAudio, process (appendAudio, then the chunk loop; always returns "") and
    // processBufferedAudio come from ChunkedStreamingEngine. The chunk loop decodes every whole
    // chunk buffered, advancing shiftSamples each time; the rest waits. It throws ASRError
    // notInitialized before loading once a whole chunk is buffered (the samples stay
    // buffered); on a failing chunk the error passes on, the chunk's samples stay buffered and
    // the stream is as it was before that chunk.

    // Decodes every whole chunk buffered, then the rest padded with zeros to one chunk, and
    // returns the transcript; empties the token, time, raw-piece and end lists (the caches,
    // decoder state and counters go on: audio that follows continues the same timeline).
    // "" when no vocabulary is loaded. On failure the lists are kept and the samples not yet
    // decoded stay buffered.
    std::string finish() override;
    // reset() starts a new stream on the loaded models: samples, lists, counters, caches,
    // decoder state and the latched end cleared; callbacks, settings and models kept.
    // cleanup() resets, then releases the models and the vocabulary and logs
    // "StreamingEouAsrManager resources cleaned up". Appending still works; decoding needs
    // loading again.
    // Appends truncate(seconds × 16000) zero samples. `seconds` must be finite, 0 or more and
    // small enough for the buffer to hold, else ASRError processingFailed (nothing appended).
    void injectSilence(double seconds);
    // Decodes one chunk of chunkSamples samples (see the chunk loop). Throws ASRError
    // notInitialized before loading, processingFailed "Missing encoder output" when the
    // encoder gives none, the decoder's and the models' errors; on failure the stream is as
    // it was.
    void processChunkAndDecode(std::span<const float> chunk);

    // ---- Callbacks and results -----------------------------------------------------------

    // setPartialCallback (called with the whole transcript after every chunk that decoded
    // tokens) and getPartialTranscript (the tokens' text since the last finish or reset; ""
    // without a vocabulary) come from ChunkedStreamingEngine.

    // Called with the whole transcript when an utterance end is confirmed.
    void setEouCallback(TranscriptCallback callback);
    // The start of every token since the last finish or reset, in ms from the stream start.
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    // The vocabulary piece of every such token; "<id:N>" for an id without one.
    std::vector<std::string> getRawTokenStrings() const override;
    // The times (ms) at which utterance ends were confirmed.
    std::vector<std::int64_t> getEouTimestampsMs() const override;
    // Writes {"mel_features": [...], "count": n} as pretty-printed JSON (the mel features of
    // every chunk decoded with debug features on). Throws std::filesystem::filesystem_error
    // when the file cannot be written.
    void saveDebugFeatures(const std::filesystem::path& file) const;

private:
    struct Models;
    struct Caches;

    Repo modelRepoLocked() const override;
    std::filesystem::path defaultModelsRoot() const override;
    std::set<std::string> requiredModelFilesLocked() const override;
    void loadFolderLocked(const std::filesystem::path& folder) override;
    std::int64_t chunkSamplesLocked() const override;
    std::int64_t shiftSamplesLocked() const override;
    ChunkOutcome decodeChunkLocked(std::span<const float> chunk) override;
    const Tokenizer* tokenizerLocked() const override;
    void resetStreamLocked() override;
    void releaseLocked() noexcept override;

    void resetCachesLocked();

    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;

    std::int64_t eouDebounceMs_;
    std::unique_ptr<AudioMelSpectrogram> melProcessor_;
    std::unique_ptr<Models> models_;  // null until loaded and after cleanup
    std::unique_ptr<Caches> caches_;  // null until loaded and after cleanup
    TranscriptCallback eouCallback_;

    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    std::vector<float> debugFeatureBuffer_;
    std::int64_t totalSamplesProcessed_ = 0;
    bool eouDetected_ = false;
    std::optional<std::int64_t> eouFirstDetectedAt_;
};

}  // namespace sonwright

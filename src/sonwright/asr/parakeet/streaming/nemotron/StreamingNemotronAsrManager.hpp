#pragma once
// The English streaming engine of the cache-aware Nemotron 0.6B transducer, published in
// 2,240, 1,120 and 560 ms chunks. Live audio is cut into whole chunks of
// chunkMelFrames × 160 samples; each chunk's mel, led by the last mel frames of the chunk
// before, runs through the int8 streaming encoder together with three caches that the encoder
// hands back for the next chunk; its frames are decoded greedily (at most ten tokens per frame)
// through the prediction and joint networks, or through one fused network when the model
// folder has "decoder_joint.mlmodelc". Token times lie on the 80 ms grid of encoder frames
// counted from the last reset.
//
//     StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms560);
//     engine.loadModels();                      // fetches into the model cache when needed
//     engine.setPartialCallback([](const std::string& text) { show(text); });
//     for (const auto& buffer : capture) engine.process(buffer);
//     auto [text, timings] = engine.finishWithTokenTimings();
//     engine.reset();                           // before the next stream
//
// Model folder: "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
// "tokenizer.json" (an object from token id to piece), optionally "metadata.json" (the
// geometry, NemotronStreamingConfig) and "decoder_joint.mlmodelc".
//   encoder  "mel" float32 [1, melFeatures, totalMelFrames] (band-major log-mel), "mel_length"
//            int32 [1] = totalMelFrames, "cache_channel", "cache_time" (float32, the
//            configuration's shapes), "cache_len" int32 [1] → "encoded" [1, D, T] and
//            "cache_channel_out", "cache_time_out", "cache_len_out".
//   decoder  "token" int32 [1, 1], "token_length" int32 [1] = 1, "h_in", "c_in" float32
//            [decoderLayers, 1, decoderHidden] → "decoder_out" [1, H, U] (position 0 is
//            used), "h_out", "c_out".
//   joint    "encoder" float32 [1, D, 1], "decoder" float32 [1, H, 1] → "logits" (any shape,
//            read flat: the position is the token id, blank included).
//   fused    the decoder's inputs and "encoder" → "logits", "h_out", "c_out".
// "encoded", "decoder_out" and "logits" may be 32- or 16-bit floats.
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// the engine's own lock (ChunkedStreamingEngine). The partial callback runs on the calling thread inside the operation
// that decoded the chunk, with the whole transcript so far; calling the engine from inside it
// is refused with ASRError processingFailed. An exception the callback throws passes on to the
// caller once the chunk is fully accounted for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/streaming/ChunkedStreamingEngine.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronChunkSize.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronMelExtractor.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class StreamingNemotronAsrManager final : public ChunkedStreamingEngine {
public:
    static constexpr std::int64_t maxSymbolsPerFrame = 10;
    static constexpr double frameSeconds = 0.08;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    // The engine's stream state, copied out for callers that watch or test the stream. Arrays
    // are copies (null where the engine has none).
    struct StreamState {
        std::int64_t absoluteFrameBase = 0;
        std::int64_t processedChunks = 0;
        std::int32_t lastToken = 0;
        std::shared_ptr<coreml::MLMultiArray> cacheChannel;
        std::shared_ptr<coreml::MLMultiArray> cacheTime;
        std::shared_ptr<coreml::MLMultiArray> cacheLen;
        std::shared_ptr<coreml::MLMultiArray> melCache;
        std::shared_ptr<coreml::MLMultiArray> hState;
        std::shared_ptr<coreml::MLMultiArray> cState;
    };

    // `configuration` is used for every model load (absent: CPU and Neural Engine with
    // low-precision accumulation allowed). `requestedChunkSize` chooses the repository
    // loadModels fetches (absent: 2,240 ms). Nothing is loaded.
    explicit StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    // ---- Settings ------------------------------------------------------------------------

    // "Nemotron 0.6B (<chunkMs>ms)", from the loaded configuration (2240 before loading).
    std::string displayName() const override;
    // The model geometry: the defaults until a folder with "metadata.json" is loaded.
    NemotronStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const;

    // ---- Loading -------------------------------------------------------------------------

    // loadModels and loadModelsFrom come from ChunkedStreamingEngine. loadModels(to,
    // configuration, progressHandler) loads the requested chunk size's repository folder
    // below `to` (default: the models folder under the XDG data home), fetching missing files
    // first and, when the first load fails for a reason a fresh download can cure, deleting
    // and fetching the folder once more. loadModelsFrom loads an existing model folder: the
    // geometry (validated; see NemotronStreamingConfig), the mel front end, the models and the
    // vocabulary, then starts a fresh stream and probes the encoder once. Errors: the
    // metadata's ASRError, the runtime's coreml::MLModelError, Tokenizer::Error — the engine
    // then keeps what it had before; ASRError encoderInstantiationFailed when the encoder
    // gives only zeros on the probe, and processingFailed when it gives no "encoded" — the new
    // models then stay loaded.

    // Runs the encoder once on a fixed ramp of mel values with the current caches (which it
    // leaves unchanged) and tells whether any element of "encoded" is not 0. Throws ASRError
    // notInitialized without an encoder or caches, processingFailed without an "encoded"
    // output or with one that is not 32- or 16-bit floats.
    bool encoderProducesNonZeroOutput();

    // ---- Streaming -----------------------------------------------------------------------

    // appendAudio (needs no models), process and processBufferedAudio come from
    // ChunkedStreamingEngine. process checks that models are loaded (ASRError notInitialized;
    // nothing appended), appends and runs the chunk loop, returning "": text reaches the
    // caller through the partial callback and getPartialTranscript(). The chunk loop decodes
    // every whole chunk buffered, in order, and removes it; a shorter remainder waits. It
    // throws ASRError notInitialized before loading (the samples stay buffered). When a chunk
    // fails its error passes on, its samples stay at the front of the buffer and the stream is
    // as it was before that chunk.

    // Decodes every whole chunk still buffered, then the remainder padded with zeros to one
    // chunk, and returns the text of every token since the last finish or reset; empties the
    // token lists (getTokenTimings() is empty afterwards). Caches, decoder state and frame
    // count go on: audio that follows continues the same stream until reset(). Throws ASRError
    // notInitialized before loading; on a failing chunk as processBufferedAudio (the padding
    // is taken away again) and the token lists are kept.
    std::string finish() override;
    // finish(), with the timing of every token it returned.
    FinishResult finishWithTokenTimings();
    // reset() starts a new stream on the loaded models: buffer, token lists, counters, caches
    // (length 1), mel cache and decoder state cleared, last token = blank. Keeps the callback,
    // models and configuration. Never fails: a cache that cannot be made is logged, and
    // decoding then reports notInitialized until the next reset or load. cleanup() resets,
    // then releases the models, vocabulary, front end and stream arrays and logs
    // "StreamingNemotronAsrManager resources cleaned up". Configuration, callback and
    // requested chunk size stay, so loadModels works as on a new engine.

    // ---- Callbacks and results -----------------------------------------------------------

    // setPartialCallback, setPartialTranscriptCallback, getPartialTranscript and
    // bufferedAudio come from ChunkedStreamingEngine.

    // One timing per token since the last finish or reset.
    std::vector<TokenTiming> getTokenTimings() const;
    StreamState streamState() const;

    // ---- The chunk pipeline --------------------------------------------------------------

    // Decodes one chunk of 16 kHz samples (the chunk loop hands over exactly chunkSamples()).
    // Throws ASRError notInitialized without models, caches or decoder state; processingFailed
    // "Encoder failed to produce output", "Decoder failed", "Joint failed", "Fused
    // decoder_joint failed" for incomplete model outputs, and for outputs of the wrong type or
    // shape (naming them); the runtime's errors. On failure nothing of the stream changes.
    void processChunk(std::span<const float> samples);
    // The encoder input for the chunk's mel [1, melFeatures, T]: a zeroed [1, melFeatures,
    // totalMelFrames] float32 array with the mel cache in its first frames and the chunk's
    // frames 0 … min(totalMelFrames − preEncodeCache, T) − 1 from frame preEncodeCache on.
    // ASRError processingFailed for a mel array of another rank, band count or type.
    std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel) const;
    // The last min(T, preEncodeCache) frames of the chunk's mel, [1, melFeatures, K].
    std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel) const;
    // Frame `timeIndex` of "encoded" [1, D, T] (32- or 16-bit floats, any strides) as a new
    // float32 [1, D, 1]. ASRError processingFailed for another rank or type, or an index
    // outside 0 … T − 1.
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded,
                                                                    std::int64_t timeIndex);
    // Position 0 of the last axis of "decoder_out" [1, H, U] as a new float32 [1, H, 1].
    // ASRError processingFailed for another rank or type, or U = 0.
    static std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);

private:
    struct Models;
    struct Stream;

    Repo modelRepoLocked() const override;
    std::filesystem::path defaultModelsRoot() const override;
    // The metadata and the fused model are optional: the engine runs without them.
    std::set<std::string> requiredModelFilesLocked() const override;
    void loadFolderLocked(const std::filesystem::path& folder) override;
    std::int64_t chunkSamplesLocked() const override;
    // Models must be loaded before audio is taken for decoding.
    void requireReadyLocked() const override;
    ChunkOutcome decodeChunkLocked(std::span<const float> samples) override;
    const Tokenizer* tokenizerLocked() const override;
    void resetStreamLocked() override;
    void releaseLocked() noexcept override;

    // Fresh caches (length 1), decoder state and last token; spares for the outputs `encoder`
    // (may be null) declares.
    void resetStatesLocked(const coreml::MLModel* encoder);
    void resetLocked();
    bool probeEncoderLocked() const;
    std::string finishLocked();
    static std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel,
                                                                 const coreml::MLMultiArray* melCache,
                                                                 const NemotronStreamingConfig& config);
    static std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel,
                                                                 const NemotronStreamingConfig& config);

    const std::optional<NemotronChunkSize> requestedChunkSize_;

    NemotronStreamingConfig config_;
    std::unique_ptr<Models> models_;  // null until loaded and after cleanup
    std::unique_ptr<Stream> stream_;  // caches and decoder state; null until loaded

    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
};

}  // namespace sonwright

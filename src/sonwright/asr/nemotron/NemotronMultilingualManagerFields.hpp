#pragma once
// The stored state of StreamingNemotronMultilingualAsrManager, for the recogniser's own
// source files (lifecycle, loading, the chunk pipeline and decoding) and for the tests that
// look inside it or install what loading never produces. Not part of the public interface.
//
// Groups: `models` is written by loading (models, prediction options, step buffers); `stream`
// is the encoder and prediction-network state that resetStates() makes afresh and the chunk
// pipeline advances; the rest is audio, results, language, the last finish and the silence
// and rescue tracking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualTokenizer.hpp"
#include "sonwright/asr/nemotron/NemotronVocabularyBias.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronMelExtractor.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace coreml {
class MLDictionaryFeatureProvider;
}

namespace sonwright {

// How a compiled bundle is put beside its package. Replaceable so that a test can make the
// move fail (tests run as root, where a read-only folder does not stop it).
struct NemotronBundleFileOperations {
    std::function<void(const std::filesystem::path&)> remove;
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move;

    // remove_all; rename, or copy and remove across file systems.
    static NemotronBundleFileOperations standard();
};

struct NemotronMultilingualModels {
    using Model = std::shared_ptr<const coreml::MLModel>;
    using Array = std::shared_ptr<coreml::MLMultiArray>;
    using Options = std::optional<coreml::MLPredictionOptions>;

    std::optional<std::filesystem::path> modelDirectory;
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMelExtractor> prefetchMelExtractor;  // the next chunk's, while one decodes
    Model encoder;
    Model decoder;                // bare prediction network
    Model joint;                  // bare joint network
    Model decoderJoint;           // B1
    Model decoderJointArgmax;     // B2
    Model decoderJointNoEncProj;  // B3
    Model jointNoEncProjBatched;  // speculative blank windows
    // The width of a projected encoder frame and of a prediction-network step fed to the joint
    // networks; fixed by the published models, not read from the configuration.
    static constexpr std::int64_t projectionWidth = 640;
    // Frames per speculative window, when the batched joint does not fix them.
    static constexpr std::int64_t defaultWindowFrames = 8;
    std::int64_t jointNoEncProjBatchedK = defaultWindowFrames;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;

    Options encoderPredictionOptions;
    Options decoderPredictionOptions;
    Options jointPredictionOptions;
    Options decoderJointPredictionOptions;
    Options decoderJointArgmaxPredictionOptions;
    Options decoderJointNoEncProjPredictionOptions;
    Options jointNoEncProjBatchedPredictionOptions;

    Array encoderStepBuf;        // [1, encoderDim, 1] float32
    Array encoderProjStepBuf;    // [1, 1, 640] float32
    Array encProjBatchReusable;  // the batched joint's window
    Array tokenInputBuf;         // [1, 1] int32
    Array tokenLenBuf;           // [1] int32 holding 1

    // One optional step model of a model folder: "<stem>.mlmodelc" or "<stem>.mlpackage".
    struct OptionalFile {
        std::string_view stem;
        std::string_view computeUnitVariable;  // empty: the loading configuration as it is
        std::string_view loadedMessage;        // logged by a recogniser's own loading; empty: none
    };
    // Fills the optional step models `folder` holds with what `load` makes of each, in loading
    // order: decoder, joint, then at most one fused step model (B2 before B3 before B1; a lower
    // one is not looked at once a higher one is loaded), then the batched joint. A model whose
    // files are absent stays as it is; the errors of `load` pass on.
    void loadOptionalModels(const std::filesystem::path& folder,
                            const std::function<Model(const OptionalFile&)>& load);

    // The speculative window a batched joint declares: dimension 1 of its "encoder_proj"
    // input when that input is an array of two or more dimensions and the dimension is at
    // least 1; nothing otherwise or without the model.
    static std::optional<std::int64_t> speculativeWindow(const coreml::MLModel* batched);

    // What every recogniser makes for itself around the loaded models: two mel front ends,
    // the prediction options of the seven models and the step buffers (a token buffer that
    // cannot be made keeps the one held; a frame buffer that cannot be made is dropped).
    void preparePerStreamParts(const NemotronMultilingualStreamingConfig& config);

    // The "token" [1, 1] holding `token` and "token_length" [1] holding 1 of a step: the
    // buffers (the token written into its own), or fresh arrays without them or when
    // `bypassBuffers`.
    std::pair<Array, Array> tokenInputs(std::int32_t token, bool bypassBuffers) const;

    // One prediction of `model` on `inputs`, with `options` when given; the model's errors pass on.
    static std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                              const coreml::MLDictionaryFeatureProvider& inputs,
                                                              const Options& options);
};

struct NemotronMultilingualStreamState {
    using Array = std::shared_ptr<coreml::MLMultiArray>;

    Array cacheChannel;                             // float32, cacheChannelShape
    Array cacheTime;                                // float32, cacheTimeShape
    Array cacheLen;                                 // int32 [1]; 1 on a fresh stream
    std::shared_ptr<coreml::MLState> encoderState;  // a stateful encoder's, used instead of the caches
    Array melCache;                                 // the previous chunk's last mel frames
    Array prefetchedMel;
    Array prefetchedEncoded;
    Array prefetchedEncoderProj;
    Array prefetchedCacheChannel;
    Array prefetchedCacheTime;
    Array prefetchedCacheLen;
    Array hState;  // float32 [decoderLayers, 1, decoderHidden]
    Array cState;
    std::int32_t lastToken = 0;

    // The state of a new stream for `config`: zero caches with length 1, a new encoder state
    // when `encoder` declares states (else `encoderState` as given), zero decoder state and the
    // blank as last token. Errors of making the arrays pass on.
    static NemotronMultilingualStreamState fresh(const NemotronMultilingualStreamingConfig& config,
                                                 const coreml::MLModel* encoder,
                                                 std::shared_ptr<coreml::MLState> encoderState);
};

// What the decoding of one chunk works on: the prediction network's state and last token,
// taken from the stream before the chunk and written back by the chunk's end, and the tokens
// the chunk emitted. A state update replaces an array handle; nothing is copied.
struct NemotronDecodeWorkingState {
    std::shared_ptr<coreml::MLMultiArray> currentH;
    std::shared_ptr<coreml::MLMultiArray> currentC;
    std::int32_t currentToken = 0;
    std::vector<std::int64_t> newTokens;

    static NemotronDecodeWorkingState from(const NemotronMultilingualStreamState& stream) {
        return {stream.hState, stream.cState, stream.lastToken, {}};
    }
};

// What the next chunk's preparation hands over: its encoder outputs and the caches and mel
// cache they leave, all arrays of its own.
struct EncoderPrefetchResult {
    std::shared_ptr<coreml::MLMultiArray> encoded;
    std::shared_ptr<coreml::MLMultiArray> encoderProj;  // null when the encoder gave none
    std::shared_ptr<coreml::MLMultiArray> cacheChannel;
    std::shared_ptr<coreml::MLMultiArray> cacheTime;
    std::shared_ptr<coreml::MLMultiArray> cacheLen;
    std::shared_ptr<coreml::MLMultiArray> newMelCache;
};

// The root mean square of `samples` (0 for none), summed in independent lanes so that it
// vectorises. Used by the level gate and the rescue's window levels.
float nemotronRootMeanSquare(std::span<const float> samples);

// One step of the per-frame step models (B3+B1, B2, B1 or the bare pair) and what it gives.
struct NemotronDecodeStepInputs {
    std::shared_ptr<coreml::MLMultiArray> encoderStep;    // [1, encoderDim, 1] float32
    std::shared_ptr<coreml::MLMultiArray> projectedStep;  // [1, 1, 640] float32; null: no B3+B1
    bool bypassTokenBuffers = false;                      // fresh "token" and "token_length" arrays
    // The bare pair's prediction network (null: no bare pair) and whether it and the joint run
    // with their stored prediction options.
    const coreml::MLModel* bareDecoder = nullptr;
    bool bareStoredOptions = true;
};

// The texts a step throws when its model leaves out an output, per path.
struct NemotronDecodeStepTexts {
    const char* b3;
    const char* b2;
    const char* b1;
    const char* decoder;
    const char* joint;
};

struct NemotronDecodeStepResult {
    std::int64_t token = 0;
    std::shared_ptr<coreml::MLMultiArray> h;
    std::shared_ptr<coreml::MLMultiArray> c;
};

// The step models by their field, for installing them as loading does.
enum class NemotronStepModel { decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched };

struct StreamingNemotronMultilingualAsrManager::Fields {
    NemotronMultilingualStreamingConfig config;
    coreml::MLModelConfiguration mlConfiguration;
    bool appendTerminalPunctuation = false;
    AudioConverter audioConverter{16'000};
    NemotronBundleFileOperations fileOperations = NemotronBundleFileOperations::standard();

    NemotronMultilingualModels models;
    NemotronMultilingualStreamState stream;

    // Audio.
    std::vector<float> audioBuffer;
    std::size_t audioBufferOffset = 0;  // first sample not yet cut into a chunk

    // Results of the stream since the last finish or reset.
    std::vector<std::int64_t> accumulatedTokenIds;     // language tags included
    std::vector<TokenTiming> accumulatedTokenTimings;  // language tags excluded
    std::int64_t absoluteFrameBase = 0;                // 80 ms frames before the current chunk
    std::int64_t processedChunks = 0;
    PartialCallback partialCallback;

    // Language and prompt.
    std::optional<std::string> firstDetectedLanguage;
    std::int32_t currentPromptId = 0;
    std::optional<std::string> currentLanguageCode;
    bool useForcedPrefix = false;

    // The last finish.
    std::vector<TokenTiming> lastFinishTokenTimings;
    std::int64_t lastFinishTokenCount = 0;
    std::optional<std::string> lastFinishDetectedLanguage;
    std::int64_t lastFinishProcessedChunks = 0;

    Statistics statistics;

    // Custom vocabulary.
    std::vector<CustomVocabularyTerm> vocabularyTerms;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias;
    bool biasLogEnabled = nemotronBiasLogEnabled();  // a test may switch it for its recogniser

    // Silence skip and blank-span rescue. The four settings are the process's, copied per
    // recogniser so that a test may switch them for its own.
    float vadRmsThreshold = StreamingNemotronMultilingualAsrManager::vadRmsThreshold();
    std::int64_t vadHangoverChunks = StreamingNemotronMultilingualAsrManager::vadHangoverChunks();
    float rescueRmsThreshold = StreamingNemotronMultilingualAsrManager::rescueRmsThreshold();
    bool blankRescueEnabled = StreamingNemotronMultilingualAsrManager::blankRescueEnabled();
    std::int64_t vadConsecutiveLowChunks = 0;
    std::int64_t rescueFrameCursor = 0;
    bool rescueSpanOpen = false;
    std::int64_t rescueSpanStartFrame = 0;
    std::int64_t rescueSpanLastSpeechFrame = 0;
    std::int64_t rescueSpanSpeechWindows = 0;
    std::int64_t rescueSpanPreRollFrames = 0;
    std::int64_t rescueSilentWindowRun = 0;
    std::vector<float> rescueSpanAudio;
    bool rescueSpanOverflowed = false;
    std::vector<float> rescuePreRollTail;
    bool inBlankRescue = false;

    // Clears the rescue tracking and its two counters.
    void resetRescueState();
};

// The one way into a recogniser's fields from outside its class (the library's own decoding
// and the tests). It takes no lock: use it only while no other thread calls the recogniser.
struct NemotronMultilingualManagerAccess {
    static StreamingNemotronMultilingualAsrManager::Fields& fields(StreamingNemotronMultilingualAsrManager& manager) {
        return *manager.fields_;
    }
    // The greedy loop over one chunk, under the recogniser's lock, with the recogniser's own
    // tokenizer.
    static void runGreedyDecode(StreamingNemotronMultilingualAsrManager& manager, const coreml::MLMultiArray& encoded,
                                const coreml::MLMultiArray* encoderProj, NemotronDecodeWorkingState& state) {
        const auto held = manager.lock("runGreedyDecode");
        const auto tokenizer = manager.fields_->models.tokenizer;
        if (!tokenizer) throw std::logic_error("runGreedyDecode: no tokenizer loaded");
        manager.runGreedyDecodeLocked(encoded, encoderProj, *tokenizer, state);
    }
    // One chunk through the pipeline under the recogniser's lock; an error after the chunk was
    // accounted for is rethrown.
    static void processChunk(StreamingNemotronMultilingualAsrManager& manager, std::span<const float> samples,
                             std::optional<std::span<const float>> nextChunkSamples = std::nullopt) {
        const auto held = manager.lock("processChunk");
        if (const auto error = manager.processChunkLocked(samples, nextChunkSamples)) std::rethrow_exception(error);
    }
    // The rescue tracker's steps, under the recogniser's lock.
    static void updateRescueSpans(StreamingNemotronMultilingualAsrManager& manager, std::span<const float> chunk,
                                  std::int64_t chunkStartFrame) {
        const auto held = manager.lock("updateRescueSpans");
        manager.updateRescueSpansLocked(chunk, chunkStartFrame);
    }
    static void closeSpanAndMaybeRescue(StreamingNemotronMultilingualAsrManager& manager) {
        const auto held = manager.lock("closeSpanAndMaybeRescue");
        manager.closeSpanAndMaybeRescueLocked();
    }
    // The speculative decoding of one chunk's first `numEncoderFrames` frames, under the
    // recogniser's lock, with its tokenizer, bare decoder and batched joint.
    static void runSpeculativeDecode(StreamingNemotronMultilingualAsrManager& manager,
                                     const coreml::MLMultiArray& encoded, const coreml::MLMultiArray& encoderProj,
                                     std::int64_t numEncoderFrames, NemotronDecodeWorkingState& state) {
        const auto held = manager.lock("runSpeculativeDecode");
        const auto& m = manager.fields_->models;
        const auto tokenizer = m.tokenizer;
        const auto decoder = m.decoder;
        const auto jointBatched = m.jointNoEncProjBatched;
        if (!tokenizer || !decoder || !jointBatched) {
            throw std::logic_error("runSpeculativeDecode: needs the tokenizer, the decoder and the batched joint");
        }
        manager.runSpeculativeBlankDecodeV2Locked(encoded, encoderProj, numEncoderFrames, *decoder, *jointBatched,
                                                  *tokenizer, state);
    }
    // Puts `model` (null: none) in the field of `which` with prediction options made as loading
    // makes them (none when `withOptions` is false), including combinations that loading never
    // makes, such as B3 beside B2; the batched joint also sets the window K from its input.
    static void installStepModel(StreamingNemotronMultilingualAsrManager& manager, NemotronStepModel which,
                                 NemotronMultilingualModels::Model model, bool withOptions = true);
};

}  // namespace sonwright

#pragma once
// The multilingual Nemotron streaming recogniser: one cache-aware streaming transducer that
// recognises many languages, steered by a prompt id given to the encoder with every chunk
// and, optionally, by a language tag fed to the prediction network before the first chunk
// (the forced prefix).
//
//     StreamingNemotronMultilingualAsrManager recogniser;
//     recogniser.loadModels(folder);          // metadata.json, tokenizer.json, encoder, …
//     recogniser.setLanguage("de-AT");        // the prompt of "de-AT", "de-AT" or "de"
//     recogniser.setForcedPrefix(true);       // seeds the decoder with "<de-AT>" if it has one
//     recogniser.setPartialCallback(show);    // the whole transcript after each chunk with words
//     for (const auto& samples : capture) recogniser.process(samples);   // 16 kHz mono
//     auto [text, timings] = recogniser.finishWithTokenTimings();
//     recogniser.reset();                     // before an unrelated stream
//
// Model folder (every file directly inside it; for each model the compiled bundle or the
// package, a package being compiled once and the bundle kept beside it):
//   "metadata.json"                          the geometry (NemotronMultilingualStreamingConfig)
//   "tokenizer.json"                         the vocabulary with its language tags
//   "encoder"                                required; cache tensors or a stateful encoder
//   "decoder", "joint"                       the bare prediction and joint networks
//   "decoder_joint_argmax"                   fused step that chooses the token itself (B2)
//   "decoder_joint_noencproj"                fused step fed the projected frame (B3), only
//                                            without B2
//   "decoder_joint"                          fused step (B1), only without B2 and B3
//   "joint_noencproj_batched"                joint over K projected frames (speculative blanks)
// The compute units of single models can be chosen with "SONWRIGHT_ENCODER_CU",
// "SONWRIGHT_DECODER_CU", "SONWRIGHT_JOINT_CU", "SONWRIGHT_DECODERJOINT_CU" (B2 only) and
// "SONWRIGHT_JOINT_BATCHED_CU": CPU, CPU_ONLY, CPU_AND_GPU, ALL or CPU_AND_NE in any case.
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// the recogniser's own lock. Calling the recogniser from inside its partial callback is
// refused with ASRError processingFailed.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "platform/OwnedMutex.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "sonwright/asr/nemotron/SharedNemotronMultilingualModels.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace platform {
class PCMBuffer;
}  // namespace platform

namespace sonwright {

class NemotronMultilingualTokenizer;
struct NemotronDecodeWorkingState;
struct EncoderPrefetchResult;
struct NemotronDecodeStepInputs;
struct NemotronDecodeStepResult;
struct NemotronDecodeStepTexts;

class StreamingNemotronMultilingualAsrManager final {
public:
    using PartialCallback = std::function<void(const std::string& transcript)>;

    // What callers may read about the work done so far. The three times and the chunk,
    // silence and speculative counts only grow; the two rescue counts start again with every
    // fresh stream state (resetStates()).
    struct Statistics {
        std::uint64_t prepNanos = 0;              // preparing chunk inputs
        std::uint64_t encNanos = 0;               // in the encoder
        std::uint64_t decNanos = 0;               // decoding
        std::int64_t chunkCount = 0;              // chunks handed in, skipped ones included
        std::int64_t vadSkipCount = 0;            // chunks skipped as silence
        std::int64_t specWindowsTotal = 0;        // speculative windows evaluated
        std::int64_t specWindowsAllBlank = 0;     // … found entirely blank
        std::int64_t specWindowsHitNonBlank = 0;  // … that found a token
        std::int64_t detectedBlankSpanCount = 0;  // speech spans that produced no token
        std::int64_t blankRescueCount = 0;        // re-decodes of such spans

        bool operator==(const Statistics&) const = default;
    };

    // What the last finish left: its token count (language tags included), the stream's first
    // detected language and the chunks decoded since the last reset.
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;

        bool operator==(const DecodeStats&) const = default;
    };

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    // The recurrent-state outputs fed back as inputs of the next step; they never get an
    // output backing.
    static const std::set<std::string>& loopbackOutputNames();

    // Every model is loaded with `configuration` unless a compute-unit variable overrides it;
    // absent: CPU and Neural Engine with low-precision accumulation allowed. Reads no file.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // ---- Language and prompt ---------------------------------------------------------------

    // Stores the receiver of partial transcripts (the whole transcript so far), replacing any
    // earlier one.
    void setPartialCallback(PartialCallback callback);
    // Chooses the prompt of `language` (config().promptId; the default prompt for a code
    // without an entry or none) for the next chunks and keeps the code, which a forced prefix
    // seeds as "<code>". Never fails: a seeding error is logged.
    void setLanguage(std::optional<std::string> language);
    // Switches the forced language-tag prefix; switching it on seeds at once. Switching it off
    // keeps a seeding already done. Never fails: a seeding error is logged.
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Sets the prompt directly; the language code and the prefix stay. A value outside the
    // 32-bit range is refused with ASRError processingFailed and the prompt stays.
    void setPromptId(std::int64_t promptId);
    std::int32_t promptId() const;
    // The first language detected (or seeded) since the last reset.
    std::optional<std::string> detectedLanguage() const;
    // Records `language` as the detected language unless one is recorded already.
    void recordDetectedLanguage(std::string language);
    // The prompt id the encoder gets with every chunk.
    std::int32_t currentPromptIdValue() const { return promptId(); }

    // ---- Loading ---------------------------------------------------------------------------

    // Loads the model folder (see above): the configuration, validated; the mel front ends;
    // the encoder (a stateful one gets its state); the optional step models; the speculative
    // window K from the batched joint's "encoder_proj" input; the vocabulary; fresh stream
    // state; prediction options and step buffers; then runs every model once on zeros.
    // The prompt goes back to the loaded default. Errors: ASRError processingFailed without
    // "metadata.json" ("metadata.json not found at …") or an encoder ("Could not find
    // encoder.mlmodelc or encoder.mlpackage in …") and for a configuration it cannot run
    // (naming the key); the configuration's, the runtime's and the tokenizer's errors. A
    // failed load leaves the recogniser as it was.
    void loadModels(const std::filesystem::path& folder);

    // The compiled bundle of one model in `folder`: `compiled` when it exists; else the
    // package `uncompiled` compiled once into the bundle beside it (logging "Compiling …"),
    // or, when the bundle cannot be put there, used from the compiler's temporary folder with
    // a warning. Throws ASRError processingFailed "Could not find <compiled> or <uncompiled>
    // in <folder>" when neither exists, and the compiler's errors.
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, std::string_view compiled,
                                            std::string_view uncompiled);
    // As locateModelBundle, but nothing when neither file exists.
    std::optional<std::filesystem::path> locateOptionalModelBundle(const std::filesystem::path& folder,
                                                                   std::string_view compiled,
                                                                   std::string_view uncompiled);

    // The configuration to load one model with: a default configuration with only the
    // compute units set when the variable `name` holds an accepted value (compared after
    // ASCII upper-casing, not trimmed; logged), else `base` (an unknown value is warned of).
    static coreml::MLModelConfiguration computeUnitOverride(std::string_view name,
                                                            const coreml::MLModelConfiguration& base,
                                                            const AppLogger& logger);
    // Output backings for every fixed-shape array output of `model` except the loop-back
    // ones; nothing for no model or no such output.
    static std::optional<coreml::MLPredictionOptions> makePredictionOptions(const coreml::MLModel* model);

    // ---- Shared models ---------------------------------------------------------------------
    // See SharedNemotronMultilingualModels.hpp; the download of a published variant folder in
    // front of the preload is below.

    // Loads `folder` once for several recognisers with `configuration` for every model
    // (absent: CPU and Neural Engine with low-precision accumulation allowed); only the
    // batched joint honours "SONWRIGHT_JOINT_BATCHED_CU". Compiled bundles are used before
    // packages; a package is compiled into a private temporary folder that is gone once the
    // model is loaded. Of the fused step models only the first present of
    // "decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint" is loaded. Throws
    // ASRError processingFailed without "metadata.json" (before any model is opened), without
    // an encoder ("Neither encoder.mlmodelc nor encoder.mlpackage found in <folder>"), for a
    // folder with no decode path (a fused model or both bare models) and for a batched joint
    // without both bare models; the configuration's, runtime's and tokenizer's errors pass on.
    // Any thread; holds no lock.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& folder, std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
    // Adopts `models`: their models, configuration and vocabulary (the same objects), with
    // fresh per-stream parts of its own (mel front ends, encoder state, prediction options,
    // step buffers, stream state) and the default prompt. Reads no file, runs no model, keeps
    // the model folder of an earlier own load and the custom-vocabulary bias as they are.
    // Errors of making the stream state pass on and the recogniser stays as it was.
    void loadFromShared(const SharedNemotronMultilingualModels& models);

    // ---- Download of a published variant --------------------------------------------------

    // downloadVariant, then preloadShared on the variant folder; either's error passes on.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        std::string_view languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    // Makes sure the variant of `languageCode`'s family and `chunkMs` is in the model cache
    // and returns its folder: `to` (default $XDG_DATA_HOME/Sonwright/Models) /
    // "nemotron-multilingual" / family / "<chunkMs>ms". A variant whose "metadata.json",
    // "tokenizer.json" and encoder bundle are whole is used without any request, after its
    // tokenizer's duplicate "<blank>" entry (if any) is repaired by fetching the file again
    // (a failed re-fetch keeps the cached file, warned). Otherwise the hub's variant folder
    // is fetched, compiled bundles and JSON files only; files already whole are kept. Calls
    // for one variant folder run one after another within the process. Throws ASRError
    // processingFailed for a chunk size below 1, the hub's DownloadError (networkDisabled
    // offline) and file-system errors.
    static std::filesystem::path downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    // "latin" for en, es, fr, it, pt and de in any letter case; "multilingual" for any other
    // code, region-qualified ones and "" included.
    static std::string languageDirectory(std::string_view languageCode);
    // Whether the vocabulary maps "<blank>" to a token id other than the metadata's blank id.
    // Anything unreadable (either file, a top level that is not an object of strings) answers
    // false; keys that are not decimal integers are passed over. Never throws.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // ---- Stream state ----------------------------------------------------------------------

    // Seeds the prediction network with the chosen language's tag when the prefix is on and a
    // language, the vocabulary, the bare decoder and its state are there: the tag becomes the
    // last token and, when none is detected yet, the language the detected one. Logs and
    // skips a language without a tag or a decoder without "h_out"/"c_out"; the prediction's
    // errors pass on and nothing changes.
    void applyForcedPrefixIfNeeded();
    // Fresh encoder caches (length 1), encoder state when the encoder is stateful, decoder
    // state and last token (blank) for a new stream; mel cache and prefetched results
    // dropped, rescue tracking cleared. Audio, tokens, language and statistics stay. Errors
    // of making the arrays pass on and nothing changes.
    void resetStates();
    // Forgets the stream (audio, tokens, timings, frame base, detected language), gives the
    // models a fresh state and seeds the prefix again when it is on. Never fails: errors are
    // logged. Works before loading, with the default configuration.
    void reset();
    // reset(), then releases the mel front ends, encoder, bare decoder and joint, vocabulary
    // and the stream arrays. Fused models, options, buffers and configuration stay until the
    // next load.
    void cleanup();

    // ---- Audio and results -------------------------------------------------------------------
    // Audio is buffered and cut into chunks of config().chunkSamples() samples (17,920, 1.12 s,
    // by default); each chunk runs the level gate, the mel front end with the previous chunk's
    // last mel frames, the encoder and the decoder, while the following chunk, when it is
    // already buffered whole, runs its mel front end and encoder on a thread of its own. Token
    // times count 80 ms encoder frames from the last reset. After each chunk the blank-span
    // rescue measures its level and decodes again, from fresh state, speech that gave no word.

    // Converts `buffer` to 16 kHz mono and buffers it; runs no model and needs none. The
    // converter's error passes on and nothing is appended.
    void appendAudio(const platform::PCMBuffer& buffer);
    // Converts `audioBuffer`, then as process(samples).
    std::string process(const platform::PCMBuffer& audioBuffer);
    // Buffers 16 kHz mono `samples` and decodes every whole chunk. Returns "": the text comes
    // through the partial callback and getPartialTranscript(). Throws ASRError notInitialized,
    // appending nothing, before loading, after cleanup() or without a decode path. A chunk
    // that fails stays buffered and its error passes on; a chunk that was decoded but whose
    // look-ahead preparation or partial callback failed counts as done before that error
    // passes on, so a later call neither decodes it twice nor shifts later times.
    std::string process(std::span<const float> samples);
    // Decodes every whole chunk still buffered, then the rest padded with zeros to one chunk,
    // judges an open rescue span, and returns the text of every token since the last finish or
    // reset (tidied when appendTerminalPunctuation() is on). Empties the buffer and the token
    // lists; model state, frame count and detected language go on. Throws ASRError
    // notInitialized as process() does and also without a vocabulary; a chunk's error passes
    // on with the failing chunk still buffered and no snapshot taken.
    std::string finish();
    // finish() with the timings of the tokens it returned.
    FinishResult finishWithTokenTimings();
    // The text of the tokens since the last finish or reset, untidied; "" without a vocabulary.
    // Records the detected language when none is recorded yet.
    std::string getPartialTranscript();
    // The timings of the tokens since the last finish or reset (language tags are untimed).
    std::vector<TokenTiming> getTokenTimings() const;
    // The snapshot of the last finish; (0, none, 0) before the first.
    DecodeStats lastDecodeStats() const;
    // The text trimmed of white space and line breaks, its first character upper-cased (full
    // mapping: "ß" gives "SS") and, unless it ends in . ! ? 。 ！ ？ or …, closed with "。" for
    // a language code beginning with "zh" or "ja" (case-sensitive) and "." otherwise. Text of
    // only white space comes back unchanged.
    static std::string tidyTerminalPunctuation(std::string_view text, const std::optional<std::string>& language);

    // ---- Blank-span rescue settings ----------------------------------------------------------

    // "SONWRIGHT_RESCUE_RMS_THRESHOLD" read as a number in the C locale (the whole text, any
    // value; unreadable: 0.0025); the rescue runs only above 0. Read once per process.
    static float rescueRmsThreshold();
    // Off when "SONWRIGHT_DISABLE_BLANK_RESCUE" is set to anything but "0", "false" or "no" in
    // any case (the empty text switches it off). Read once per process.
    static bool blankRescueEnabled();
    static float parseRescueRmsThreshold(const std::optional<std::string>& text);
    static bool parseBlankRescueEnabled(const std::optional<std::string>& text);
    // The text holds a letter, mark or number (Unicode general category L, M or N).
    static bool containsLexicalContent(std::string_view text);

    // ---- Custom vocabulary -------------------------------------------------------------------

    // Stores the terms and rebuilds the decoding bias from them (none for an empty list).
    // When only the fused arg-max step is loaded, "decoder_joint" is loaded from the model
    // folder so that biased steps have logits; without it the bias stays off (logged). Never
    // fails: problems are logged.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // A bias is active and a logits-producing step (B1, or bare decoder and joint) is loaded.
    bool vocabularyBiasPrefersLogits() const;
    // The token of one step's logits (flat, token id = index, blank included; 32- or 16-bit
    // floats): the arg-max (lowest index on ties, NaN never), unless a bias candidate's logit
    // plus its bonus beats it strictly. With "SONWRIGHT_BIAS_LOG" on, a changed choice writes
    // one "bias-flip: …" line to standard error.
    std::int64_t selectToken(const coreml::MLMultiArray& logits);
    // "SONWRIGHT_BIAS_LOG" set, not empty, not "0" and not "false" in any case; read once.
    static bool nemotronBiasLogEnabled();
    static bool parseBiasLog(const std::optional<std::string>& text);

    // ---- Emitted tokens ----------------------------------------------------------------------

    // Records one emitted token: the bias follows it (language tags included); a token that is
    // not a language tag gets the timing of its 80 ms encoder frame, absoluteFrameBase +
    // frameInChunk, with its raw piece ("" when the vocabulary has none) and confidence 1.
    void appendTokenTiming(std::int64_t tokenId, std::int64_t frameInChunk,
                           const NemotronMultilingualTokenizer& tokenizer);
    // How an emitted token reads for language capture: "<language>" for a tag, else its text;
    // nothing when it renders as neither.
    static std::optional<std::string> tokenizerPiece(std::int64_t tokenId,
                                                     const NemotronMultilingualTokenizer& tokenizer);

    // ---- Step arrays and level-gate settings ------------------------------------------------
    // The helpers with which chunks and decode steps move frames between arrays. Arrays are
    // [1, A, B] and read through their strides; what they make is packed float32. Mel arrays
    // must hold float32, "encoded", "encoder_proj" and "decoder_out" 32- or 16-bit floats.
    // Anything that would read or write outside an array is refused with ASRError
    // processingFailed naming the array; the operations change no field.

    // The encoder's mel input [1, melFeatures, totalMelFrames]: zeros, the cache in its first
    // columns (at most preEncodeCache of them), the chunk's first totalMelFrames −
    // preEncodeCache frames from column preEncodeCache on.
    static std::shared_ptr<coreml::MLMultiArray> prependMelCachePure(const coreml::MLMultiArray* melCache,
                                                                     const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t totalMelFrames,
                                                                     std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);
    // The last min(T, preEncodeCache) frames of the chunk's mel, [1, melFeatures, n].
    static std::shared_ptr<coreml::MLMultiArray> extractMelCachePure(const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);
    // The same with the recogniser's mel cache and configuration.
    std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& chunkMel) const;
    std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& chunkMel) const;
    // Step 0 of "decoder_out" [1, H, U] as [1, H, 1].
    static std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);
    // Frame `timeIndex` of "encoded" [1, D, T] into the first D elements of `buffer` (packed
    // float32), or as a new [1, D, 1].
    static void fillEncoderStep(coreml::MLMultiArray& buffer, const coreml::MLMultiArray& encoded,
                                std::int64_t timeIndex);
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded,
                                                                    std::int64_t timeIndex);
    // Frame `timeIndex` of "encoder_proj" [1, T, D] likewise, or as a new [1, 1, D].
    static void fillEncoderProjStep(coreml::MLMultiArray& buffer, const coreml::MLMultiArray& projection,
                                    std::int64_t timeIndex);
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderProjStep(const coreml::MLMultiArray& projection,
                                                                        std::int64_t timeIndex);

    // The level gate: chunks whose root mean square stays below the threshold for
    // hangover chunks in a row are skipped. Read from "SONWRIGHT_VAD_RMS_THRESHOLD" (a number
    // strictly between 0 and 1, else 0: gate off) and "SONWRIGHT_VAD_HANGOVER_CHUNKS" (an
    // integer of 1 or more, else 2), once per process.
    static float vadRmsThreshold();
    static std::int64_t vadHangoverChunks();
    // The readings of those texts (absent: the default): the whole text must be the number,
    // read in the C locale, with no space around it.
    static float parseVadRmsThreshold(const std::optional<std::string>& text);
    static std::int64_t parseVadHangoverChunks(const std::optional<std::string>& text);

    // ---- Readable state --------------------------------------------------------------------

    NemotronMultilingualStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    Statistics statistics() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);

    // Fields and seams inside the library; see NemotronMultilingualManagerFields.hpp.
    struct Fields;
    friend struct NemotronMultilingualManagerAccess;

private:
    // Takes the lock, refusing a call from inside the partial callback.
    std::unique_lock<platform::OwnedMutex> lock(const char* operation) const;

    // One model of the shared set: the compiled bundle, else the package compiled into a
    // private temporary folder; ASRError processingFailed "Neither … nor … found in …".
    static std::shared_ptr<const coreml::MLModel> loadShared(const std::filesystem::path& directory,
                                                             std::string_view compiledName,
                                                             std::string_view packageName,
                                                             const coreml::MLModelConfiguration& configuration);

    std::filesystem::path locateLocked(const std::filesystem::path& folder, std::string_view compiled,
                                       std::string_view uncompiled);
    void resetStatesLocked();
    void resetLocked();
    void applyForcedPrefixLocked();
    void warmupModelsLocked();
    void rebuildVocabularyBiasLocked();
    void appendTokenTimingLocked(std::int64_t tokenId, std::int64_t frameInChunk,
                                 const NemotronMultilingualTokenizer& tokenizer);
    void loadLogitsStepDecoderForVocabularyLocked();
    std::int64_t selectTokenLocked(const coreml::MLMultiArray& logits);
    bool vocabularyBiasPrefersLogitsLocked() const;
    // The per-frame greedy transducer loop over one chunk's encoder output; see
    // NemotronMultilingualGreedyDecode.cpp.
    void runGreedyDecodeLocked(const coreml::MLMultiArray& encoded, const coreml::MLMultiArray* encoderProj,
                               const NemotronMultilingualTokenizer& tokenizer, NemotronDecodeWorkingState& state);
    // Speculative decoding of one chunk: K frames scored by one batched joint call, runs of
    // blank windows skipped, hit frames drained by the step models; see
    // NemotronMultilingualSpeculativeDecode.cpp.
    void runSpeculativeBlankDecodeV2Locked(const coreml::MLMultiArray& encoded, const coreml::MLMultiArray& encoderProj,
                                           std::int64_t numEncoderFrames, const coreml::MLModel& decoder,
                                           const coreml::MLModel& jointBatched,
                                           const NemotronMultilingualTokenizer& tokenizer,
                                           NemotronDecodeWorkingState& state);
    // One step of the per-frame step models, on the first path that can run, and the emission
    // of a token; shared by both decode operations (NemotronMultilingualDecodeStep.cpp).
    NemotronDecodeStepResult runDecodeStepLocked(const NemotronDecodeStepInputs& inputs,
                                                 const NemotronDecodeStepTexts& texts,
                                                 const NemotronDecodeWorkingState& state);
    // The encoder step of `frame` and, when B3+B1 is loaded and a projection given, its
    // projected step: in the step buffers when the recogniser holds them, else fresh arrays.
    NemotronDecodeStepInputs frameStepInputsLocked(const coreml::MLMultiArray& encoded,
                                                   const coreml::MLMultiArray* encoderProj, std::int64_t frame) const;
    void emitTokenLocked(std::int64_t token, std::int64_t frameInChunk, std::shared_ptr<coreml::MLMultiArray> h,
                         std::shared_ptr<coreml::MLMultiArray> c, const NemotronMultilingualTokenizer& tokenizer,
                         NemotronDecodeWorkingState& state);
    // The "bias-flip: …" line on standard error, when the bias log is on.
    void writeBiasFlipLocked(std::int64_t argmax, float argmaxScore, std::int64_t chosen, float chosenScore) const;

    // The chunk pipeline (NemotronMultilingualChunkPipeline.cpp). Throws when the chunk could
    // not be decoded; returns the error of what failed after the chunk was decoded and
    // accounted for (the next chunk's preparation, the partial callback), for the caller to
    // report once it has moved past the chunk.
    std::exception_ptr processChunkLocked(std::span<const float> samples,
                                          std::optional<std::span<const float>> nextChunkSamples);
    void runEncoderLocked(std::span<const float> samples, std::uint64_t startNanos,
                          std::shared_ptr<coreml::MLMultiArray>& encoded,
                          std::shared_ptr<coreml::MLMultiArray>& encoderProj);

    // Audio chunking and finishing (NemotronMultilingualAudio.cpp).
    void requireReadyLocked(bool needsTokenizer) const;
    void decodeWholeChunksLocked();
    void decodeBufferedChunkLocked(std::size_t offset, std::optional<std::span<const float>> next);
    std::string finishLocked();

    // The blank-span rescue (NemotronMultilingualRescue.cpp).
    bool rescueTrackingActiveLocked() const;
    void updateRescueSpansLocked(std::span<const float> chunk, std::int64_t chunkStartFrame);
    void closeSpanAndMaybeRescueLocked();
    void rescueDecodeLocked(std::span<const float> span, std::int64_t spanStartFrame, std::int64_t spanEndFrame);
    void resetStatesForRescueLocked();

    const AppLogger logger_{"NemotronMultilingualStreaming"};
    mutable platform::OwnedMutex mutex_;
    std::unique_ptr<Fields> fields_;
};

}  // namespace sonwright

#pragma once
// The namespace of the PocketTTS synthesis operations and the values they pass around: the
// text chunks that text preparation cuts, the audio frames the generation loop emits and the
// result of a whole synthesis. Plain values; safe to copy between threads.
//
// Text preparation (PocketTtsTextPreparation.cpp) turns the caller's text into what the
// generation loop consumes:
//
//     const int maxTokens = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, position);
//     auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer, maxTokens,
//                                                               std::min(maxTokens, 50), position, language);
//     auto [normalized, framesAfterEos] = PocketTtsSynthesizer::normalizeText(chunks[0].text,
//                                                                           chunks[0].isMidSentence, language);
//
// Text is handled by user-perceived character (grapheme cluster); whitespace, letters, upper
// case and numerals follow the characters' Unicode properties. The text operations are pure
// functions of their arguments (embedTokens logs a warning per clamped id) and may run on any
// thread.
//
// The key-value cache (PocketTtsKVCache.cpp) and the Mimi decoder stage
// (PocketTtsMimiDecoder.cpp) update the caller's KVCacheState or MimiState in place around
// model predictions: any thread, but one pass at a time on a given state. Loaded models may
// serve many states at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
}  // namespace coreml

namespace sonwright {

class SentencePieceTokenizer;
class SeededRNG;
class PocketTtsFrameStream;
class PocketTtsModelStore;
class PocketTtsSession;
struct PocketTtsStreamingGenerator;
struct PocketTtsConstantsBundle;
struct PocketTtsVoiceData;
struct PocketTtsVoiceCacheSnapshot;
struct PocketTtsLayerKeys;
struct PocketTtsMimiKeys;
enum class PocketTtsLanguage;

struct PocketTtsSynthesizer {
    PocketTtsSynthesizer() = delete;

    // One piece of the text to speak, as cut and cleaned by text preparation.
    struct TextChunk {
        std::string text;
        // The chunk continues a sentence begun by an earlier chunk (every piece of an
        // oversized sentence after the first); it selects the chunk's normalization rules.
        bool isMidSentence = false;

        bool operator==(const TextChunk&) const = default;
    };

    // The audio of one generation step: mono float samples at 24 kHz, exactly what one Mimi
    // decoder call gave (PocketTtsConstants::samplesPerFrame of them).
    struct AudioFrame {
        std::vector<float> samples;
        int frameIndex = 0;  // step within its chunk, from 0 in every chunk
        int chunkIndex = 0;  // chunk within the text, from 0
        int chunkCount = 0;  // chunks the text was split into
        std::optional<int> utteranceIndex;  // set by streaming sessions only
    };

    // The outcome of a batch synthesis.
    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  // a whole WAV file of `samples`: 16-bit mono, 24 kHz, peak-normalized
        std::vector<float> samples;       // every frame's samples in order, after optional clean-up
        int frameCount = 0;               // frames that made up the result
        std::optional<int> eosStep;       // step at which the end of speech was detected
    };

    // ---- Text preparation and chunking ----

    struct NormalizedText {
        std::string text;
        int framesAfterEos = 1;  // frames to run on after the detected end of speech

        bool operator==(const NormalizedText&) const = default;
    };

    // Cleans the text (ends trimmed, curly quotes straightened, French guillemets and no-break
    // spaces made plain for french24L only, whitespace runs collapsed to one space). A text
    // that starts a sentence also loses trailing clause marks, gets an upper-case first letter
    // and a final "." unless it ends with . ! or ?; with four words or fewer it gets eight
    // leading spaces and 3 frames after the end, else 1. A mid-sentence text is only cleaned.
    static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

    // Sentences ending at ! and ?, and at . unless it ends an abbreviation of the language, an
    // initial (one upper-case letter) or precedes a numeral; each trimmed, marks kept.
    static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

    // Clauses ending at , ; and :, except a comma between two numerals; each trimmed, marks kept.
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);

    // Words packed greedily into pieces that fit (see `fits`); a word that does not fit alone is
    // a piece of its own. A lone last word takes the previous piece's last word with it when
    // both pieces still fit. Fewer than two words: the text unchanged.
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens, std::optional<int> voiceCachePosition,
                                                          PocketTtsLanguage language);

    // A sentence that does not fit, cut at clause marks and, where a clause alone does not fit,
    // at words; the sentence itself when nothing was cut.
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                           std::optional<int> voiceCachePosition,
                                                           PocketTtsLanguage language);

    // The cleaned text cut into chunks: whole sentences packed up to the preferred budget
    // (`preferredMaxTokens` when smaller than `maxTokens`), oversized sentences cut into parts
    // flagged mid-sentence after the first; pieces of different flags never join. Chunk texts
    // are cleaned, not normalized. Always at least one chunk (the empty text for blank input).
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<int> preferredMaxTokens,
                                                        std::optional<int> voiceCachePosition,
                                                        PocketTtsLanguage language);

    // Whether a text fits: the tokens k of its normalized form are at most `maxTokens` and,
    // with a voice cache position p, p + k + estimateRequiredCacheFrames(normalized) ≤ 512.
    static bool fits(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                     std::optional<int> voiceCachePosition, PocketTtsLanguage language);

    // min(requested, 511 − voiceCachePosition). Throws PocketTTSError processingFailed when
    // `requested` < 1, the position is negative, or the position is above 510 ("… leaving too
    // little room for generation").
    static int effectiveMaxTokensPerChunk(int requested, int voiceCachePosition);

    // Cache positions the voice's conditioning fills: a snapshot's largest layer offset (its
    // cacheSeqLen without layers); else promptLength + 1 for a prompt, 0 without one.
    static int voiceCachePosition(const PocketTtsVoiceData& voice);

    // ceil((w × 0.5 + 2) × 12.5), at least 1, w the runs of non-whitespace characters.
    static int estimateRequiredCacheFrames(std::string_view text);

    // (w + 2) × 12.5 truncated, w the pieces between single spaces: 25 for none, 37 for one.
    static int estimateMaxFrames(std::string_view text);

    // One copy of the text-embedding row (1024 values) per id. An id outside the table logs a
    // warning ("Token ID … out of range [0, rows), clamping") and takes the nearest row.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                                       const PocketTtsConstantsBundle& constants);

    // Float32 model inputs. The begin-of-sequence embedding [32]; a step input [1, 1, 32] of
    // quiet NaNs (bit pattern 0x7FC00000); a step input [1, 1, 32] from a latent frame. The two
    // taking values copy the first 32 and zero-fill what a shorter list lacks. Throw the
    // runtime's error when an array cannot be allocated.
    static std::shared_ptr<coreml::MLMultiArray> createBosEmbedding(const std::vector<float>& values);
    static std::shared_ptr<coreml::MLMultiArray> createNaNSequence();
    static std::shared_ptr<coreml::MLMultiArray> createSequenceFromLatent(const std::vector<float>& latent);

    // ---- Mimi decoder stage (PocketTtsMimiDecoder.cpp) ----

    // The Mimi decoder's carried state: each state input's current value. One per stream or
    // session, advanced one frame at a time; copies share the arrays.
    struct MimiState {
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> tensors;
    };

    // The starting state for every input of `mimiKeys.stateShapes`: a float32 array of its
    // shape, holding "<pack>/constants_bin/mimi_init_state/<name>.bin" (raw little-endian
    // floats) when that file has exactly one float per element, zeros otherwise; an array with
    // a zero dimension reads no file. Throws the file system's std::system_error when a file
    // exists but cannot be read, the runtime's error when an array cannot be made.
    static MimiState loadMimiInitialState(const std::filesystem::path& languagePack, const PocketTtsMimiKeys& mimiKeys);

    // One decoder step: the first 32 values of `latent` as "latent" [1, 32] with every mapped
    // state tensor; returns the frame's 1920 samples (half-precision audio widened) and, only
    // after the audio and every state output were read, replaces the state's tensors by the
    // model's outputs. Throws PocketTTSError processingFailed, leaving the state as it was, for
    // a latent under 32 values ("Mimi latent has …"), a missing state tensor ("Mimi state missing
    // tensor '…'", before the model runs), a missing or short audio output ("Missing Mimi audio
    // output", "Mimi audio output has …") or a missing state output ("Missing Mimi state
    // output: … (for …)"); the model's prediction error passes unchanged.
    static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                             const coreml::MLModel& model, const PocketTtsMimiKeys& mimiKeys);

    // ---- Key-value cache of the flow language model (PocketTtsKVCache.cpp) ----
    //
    // The attention memory of the explicit-cache models (cond_step, cond_prefill, flowlm_step):
    // per layer a cache array and a position counter, passed into every model call and
    // replaced by the model's outputs. 512 positions of 16 × 64 floats per layer. Every
    // failure is PocketTTSError processingFailed (the runtime's allocation and prediction
    // errors pass unchanged); a failed pass leaves the state as it was.

    struct KVCacheState {
        // Per layer: the whole cache [2, 1, 512, 16, 64] (keys, then values), or in the split
        // layout the keys [1, 512, 16, 64]. After a pass: the model's output arrays, whatever
        // their element type.
        std::vector<std::shared_ptr<coreml::MLMultiArray>> caches;
        // Split layout only: the values [1, 512, 16, 64] per layer.
        std::optional<std::vector<std::shared_ptr<coreml::MLMultiArray>>> vCaches;
        // Per layer: [1], the positions filled so far (where the next one is written).
        std::vector<std::shared_ptr<coreml::MLMultiArray>> positions;
    };

    struct FlowLMStepOutput {
        std::shared_ptr<coreml::MLMultiArray> transformerOut;
        float eosLogit = 0.0F;
    };

    // The voice part of prefillKVCache: its snapshot, or begin-of-voice and prompt frames, in
    // a new cache; every check before the first pass.
    static KVCacheState prefillVoice(const PocketTtsVoiceData& voiceData,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                     const coreml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys,
                                     bool useFastPrefill);
    // The text part: the embeddings conditioned into `state` (nothing runs without rows).
    static void conditionText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                              const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                              const coreml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys,
                              bool useFastPrefill);
    // A zero-filled cache at position 0.
    static KVCacheState emptyKVCacheState(int layers, bool splitKV);
    // A cache holding a prepared voice: each layer's keys and values copied to the start of its
    // halves, its position the layer's offset. Throws when the layer count differs, cacheSeqLen
    // exceeds 512 or a layer does not hold cacheSeqLen × 2048 floats.
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
    // A copy with arrays of its own (same shapes and element types).
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    // The shared position: element 0 of each counter, truncated. Throws without counters, when
    // a counter is not a finite number within the int range, or when layers disagree.
    static int kvCachePosition(const KVCacheState& state);
    // Throws unless 0 ≤ current ≤ 512, additional ≥ 0 and current + additional ≤ 512.
    static void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);
    // Float32 [1, 1, dim] of `dim` values of `source` from `offset`; throws when the source is
    // shorter.
    static std::shared_ptr<coreml::MLMultiArray> createConditioningToken(const std::vector<float>& source,
                                                                         std::size_t offset, int dim);
    // "cache<i>" and "position<i>", or in the split layout "k_cache<i>", "v_cache<i>" and
    // "position<i>", for every layer; entries already present stay.
    static void addCacheInputs(coreml::MLDictionaryFeatureProvider::Dictionary& inputs, const KVCacheState& state,
                               int layers);
    // Takes every layer's cache, value cache (split keys) and position outputs into the state;
    // throws "Missing <label> cache output: <key>" (position, v-cache likewise), storing
    // nothing, when one is missing.
    static void extractCacheOutputs(const coreml::MLFeatureProvider& outputs, KVCacheState& state,
                                    const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel);
    // One conditioning vector (1024 floats of `embedding` from `offset`) through cond_step.
    static void runCondStep(const std::vector<float>& embedding, std::size_t offset, KVCacheState& state,
                            const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // `tokenCount` vectors laid end to end through cond_prefill, in passes of up to 256 with
    // "valid_len"; the capacity of the whole request is checked before the first pass. Rows the
    // source lacks are zeros. Nothing runs for a count below 1.
    static void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // One flow language model step: "sequence", "bos_emb" (single-tensor layout only) and the
    // caches; returns the transformer output and the end-of-speech logit.
    static FlowLMStepOutput runFlowLMStep(const std::shared_ptr<coreml::MLMultiArray>& sequence,
                                          const std::shared_ptr<coreml::MLMultiArray>& bosEmb, KVCacheState& state,
                                          const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // A cache filled with the voice (its snapshot, or begin-of-voice and prompt frames) and
    // then the text embeddings, through cond_prefill when `useFastPrefill` and its keys are
    // given, else one cond_step per vector. A cloned voice needs `bosBeforeVoice` of 1024
    // floats; a prompt under promptLength × 1024 floats or a text row under 1024 floats is
    // refused. Every check runs before the first pass.
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                       const coreml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys,
                                       bool useFastPrefill);

    // ---- Frame generation and synthesis (PocketTtsSynthesis.cpp) ----
    //
    // The entry points take their models, keys and constants from the model store bound on
    // the calling thread by withModelStore, in short visits; generation runs on a thread of
    // its own and never reads the store. Setup failures are thrown by the call; generation
    // failures end the frame stream with their error.

    // One fused flow decoder call: 32 noise values (sqrt(temperature) × standard normal, drawn
    // from `rng` before the model runs) as "latent_init" [1, 32] and the first 1024 values of
    // `transformerOut` as "transformer_out" [1, 1024]; returns the first 32 values of
    // "latent_final" (or of the first output by name when there is no such output). Throws
    // PocketTTSError processingFailed for a transformer output or latent that is not float32
    // or too short, and "Missing fused flow decoder latent_final output".
    static std::vector<float> flowDecode(const coreml::MLMultiArray& transformerOut, float temperature,
                                         const coreml::MLModel& model, SeededRNG& rng);

    // Starts `generator` on a thread of its own and returns its frames at once. Closing or
    // dropping the stream stops generation at its next check and waits for the thread to end.
    static PocketTtsFrameStream makeStream(PocketTtsStreamingGenerator generator);

    // Runs `operation` with `store` bound for the entry points below on this thread; the
    // earlier binding is back afterwards, also when the operation throws.
    template <typename Operation>
    static decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
        const ModelStoreBinding binding(store);
        return std::forward<Operation>(operation)();
    }

    // Speaks the whole text: the streaming form consumed to its end (or until `stop`, which
    // keeps the frames received so far), optionally cleaned up (rumble filter and a −3 dB
    // de-ess at 24 kHz) and encoded as a normalized 16-bit WAV file. `voice` is resolved by
    // the bound store. Throws the setup's and generation's errors.
    static SynthesisResult synthesize(std::string_view text, std::string_view voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language, std::stop_token stop = {});
    static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language, std::stop_token stop = {});

    // The frames of the text as they are generated. Without a bound store: processingFailed
    // "PocketTtsSynthesizer requires a model store context." before anything else; the token
    // budget is lowered to the room the voice leaves; the first missing model, key set or
    // folder of the store is modelNotFound with the store's message. A seed makes the noise
    // reproducible; without one it is fresh for every call. On a store of the `aneState`
    // placement the whole text is one piece of a stateful session (makeStateSession with the
    // lowered budget), whose frames carry utterance index 0.
    static PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                                    std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                                    PocketTtsLanguage language);
    static PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                    float temperature, std::optional<std::uint64_t> seed,
                                                    int maxTokensPerChunk, PocketTtsLanguage language);

    // A started session speaking with `voiceData` (see PocketTtsSession). A store of the
    // `aneState` placement hands the call to makeStateSession with a budget of 512. Otherwise the voice is
    // prefilled once (its snapshot; a cloned prompt behind the begin-of-voice vector, through
    // cond_prefill when the store has it and its keys, else one cond_step per vector; or an
    // empty cache) and the token budget is what the voice's position leaves. The store is read
    // in a fixed order, the first missing item failing as in synthesizeStreaming; a cloned
    // prompt shorter than its frames, a position that is not a finite integer and a voice
    // leaving too little room are refused before the session exists.
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::optional<std::uint64_t> seed, PocketTtsLanguage language);

    // A started session of the stateful placement: no model runs here (the session conditions
    // the voice on its first chunk). Without a bound store: the context error, before the
    // runtime check ("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ …" when the
    // store's runtime lacks stateful or multi-function models); then the store's constants,
    // state models, Mimi decoder, its keys and folder, the first missing one modelNotFound
    // with its message; the Mimi state's and begin-of-sequence errors; and the token budget,
    // min(maxTokensPerChunk, 511 − the voice's position), refused before the session exists.
    static std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                              std::optional<std::uint64_t> seed,
                                                              PocketTtsLanguage language, int maxTokensPerChunk);

    // Text embedding rows laid end to end, the first 1024 floats of each; a shorter row is
    // processingFailed ("text embedding row …").
    static std::vector<float> flattenTextRows(const std::vector<std::vector<float>>& rows);

    // The conditioning of a cloned voice: `bosBeforeVoice` (1024 floats) followed by the first
    // promptLength × 1024 floats of the prompt. Throws processingFailed for another
    // begin-of-voice length or a shorter prompt.
    static std::vector<float> clonedVoiceConditioning(const PocketTtsVoiceData& voiceData,
                                                      const std::vector<float>& bosBeforeVoice);

    // The store withModelStore bound on this thread, or null.
    static PocketTtsModelStore* boundModelStore();

    class ModelStoreBinding {
    public:
        explicit ModelStoreBinding(PocketTtsModelStore& store);
        ~ModelStoreBinding();
        ModelStoreBinding(const ModelStoreBinding&) = delete;
        ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

    private:
        PocketTtsModelStore* previous_;
    };
};

}  // namespace sonwright

#pragma once
// The Cohere recogniser: one encoder call per 35 s window of normalised log-mel frames, then a
// one-token-per-call decoder whose sixteen key and value caches the pipeline owns and hands
// back on every step; greedy choice after a repetition penalty and an n-gram ban; text from a
// vocabulary with byte-fallback pieces. Longer audio runs in windows that advance by 30 s and
// are joined where their tokens overlap. Nothing is downloaded: the caller names the folders.
//
//     auto mel = std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{...});
//     CoherePipeline pipeline(mel);
//     auto models = CoherePipeline::loadModels(encoderDir, decoderDir, vocabDir,
//                                              CoherePipeline::DecoderVariant::v2,
//                                              coreml::MLComputeUnits::cpuAndNeuralEngine);
//     auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                           200, 1.1f, 3);
//
// Model features:
//   encoder "cohere_encoder.mlmodelc": "input_features" float32 [1, 128, 3500] (mel rows,
//           frame after frame), "feature_length" int32 [1] → "hidden_states" [1, S, …].
//   decoder (the variant's file): "input_id", "position_id" int32 [1, 1],
//           "encoder_hidden_states", "cross_attention_mask" [1, 1, 1, S], "attention_mask"
//           [1, 1, 1, 108] (v2) or [1, 1, 1, step + 1] (v1), "k_cache_0" … "k_cache_7" and
//           "v_cache_0" … "v_cache_7" [1, 8, 108, 128] → "logits" (read flat) and
//           "k_cache_<i>_out", "v_cache_<i>_out". Masks and caches take the type the decoder
//           declares for "k_cache_0" (16-bit floats when it declares none).
//
// Thread safety: transcriptions on one pipeline run one at a time (any thread may call);
// LoadedModels is an immutable value that any number of pipelines may share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLMultiArrayDataType.hpp"
#include "sonwright/asr/cohere/CohereAsrConfig.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class CohereMelSpectrogram;

class CoherePipeline {
public:
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    enum class DecoderVariant { v2, v1 };

    struct LoadedModels {
        std::shared_ptr<const coreml::MLModel> encoder;
        std::shared_ptr<const coreml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<std::int64_t> tokenIds;  // without prompt and end token
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    static constexpr std::int64_t melFrames = 3'500;
    static constexpr std::int64_t melRows = 128;
    static constexpr std::int64_t encoderFrames = 438;
    static constexpr std::int64_t cacheLayers = 8;
    static constexpr std::int64_t decoderPositions = 108;
    static constexpr std::int64_t promptLength = 10;
    static constexpr float maskValue = -10'000.0f;
    static constexpr float bannedScore = -1'000'000'000.0f;
    static constexpr std::int64_t windowSamples = 560'000;
    static constexpr std::int64_t windowAdvance = 480'000;
    static constexpr std::int64_t shortestWindow = 80'000;
    static constexpr std::size_t seamTokens = 32;
    static constexpr std::size_t seamMinMatch = 4;

    // "cohere_decoder_cache_external_v2.mlmodelc" / "cohere_decoder_cache_external.mlmodelc".
    static std::string_view compiledFileName(DecoderVariant variant);
    // Whether the self-attention mask spans all 108 positions (v2) or only the steps so far.
    static bool usesStaticSelfMask(DecoderVariant variant);
    // "v2", "v1".
    static std::string_view caseName(DecoderVariant variant);

    // Keeps `mel`, which must give at least 128 rows (CohereAsrError invalidInput otherwise,
    // or for a null front end).
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);
    ~CoherePipeline();

    // Loads "cohere_encoder.mlmodelc" of `encoderDir`, the variant's decoder of `decoderDir`
    // and "vocab.json" of `vocabDir` with `computeUnits`. Throws CohereAsrError modelNotFound
    // ("Decoder not found at <path> (variant: v2).", "Invalid vocab.json format"),
    // decodingFailed for a decoder that is not cache-external, modelNotFound naming the file
    // for a vocabulary that cannot be read or is not JSON; the runtime's errors unchanged.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   coreml::MLComputeUnits computeUnits);

    // Transcribes up to 35 s of 16 kHz mono `audio` (later samples are not transcribed). At
    // most min(maxNewTokens + 1, 99) tokens; none when maxNewTokens + 10 ≤ 0. A
    // noRepeatNgram below 1 bans nothing; a repetitionPenalty of 1 changes nothing. Throws
    // CohereAsrError invalidInput for fewer than 160 samples or a penalty that is not finite
    // or not above 0; encodingFailed and decodingFailed for incomplete model outputs; the
    // runtime's errors unchanged.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                   float repetitionPenalty, std::int64_t noRepeatNgram);
    // transcribe for any length: 35 s windows every 30 s (a last window of 5 s or less is
    // skipped), the token streams joined at their seams. The first failure ends the call.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                       float repetitionPenalty, std::int64_t noRepeatNgram);

    // ⌈featureLength × encoderFrames / melFrames⌉, at most encoderSeqLen, at least 1.
    static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                           std::int64_t melFrames, std::int64_t encoderFrames);

    // ---- Step helpers (pure; any thread) ----------------------------------------------------

    // Sets every element to 0 (one memory clear for 16- and 32-bit types).
    static void zeroFill(coreml::MLMultiArray& array);
    // [1, 1, 1, encoderSeqLen]: the mask value from min(encoderSeqLen, max(encoderValid, 0)) on.
    static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(std::int64_t encoderSeqLen,
                                                                         std::int64_t encoderValid,
                                                                         coreml::MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108] with the mask value after `step`; otherwise [1, 1, 1, step + 1] of 0.
    static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                                        coreml::MLMultiArrayDataType dtype);
    // Every element, in logical order, as a 32-bit float.
    static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& logits);
    // The same into `scores`, resized to the element count; the decoding loop reuses one list
    // for every step.
    static void copyLogitsFloat32(const coreml::MLMultiArray& logits, std::vector<float>& scores);
    // Each distinct history id once: scores ≥ 0 divided by `penalty`, negative ones multiplied.
    static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const std::int64_t> history, float penalty);
    // Bans (−1e9) every id that would repeat an n-gram of the history.
    static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const std::int64_t> history, std::int64_t n);
    // The byte of a piece "<0xHH>", or nothing.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    // The text of `ids`: special ids 0–4, unknown ids, empty pieces and "<|…" pieces skipped,
    // byte pieces decoded as UTF-8 (invalid sequences as U+FFFD), "▁" as a space, spaces and
    // tabs trimmed.
    static std::string convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary);
    // The shared seam join (TokenStreamMerge).
    static std::vector<std::int64_t> mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                       std::span<const std::int64_t> suffix, std::size_t windowTokens,
                                                       std::size_t minMatch);

private:
    struct Encoded;
    struct WindowResult;

    WindowResult transcribeWindowLocked(std::span<const float> audio, const LoadedModels& models,
                                        CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                        float repetitionPenalty, std::int64_t noRepeatNgram);
    static Encoded runEncoder(const std::vector<std::vector<float>>& paddedMel, std::int64_t featureLength,
                              const coreml::MLModel& encoder);
    static std::vector<std::int64_t> decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                                         std::int64_t encoderValidFrames,
                                                         CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                         float repetitionPenalty, std::int64_t noRepeatNgram,
                                                         const coreml::MLModel& decoder, bool useStaticSelfMask);
    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
    static void requirePenalty(float repetitionPenalty);

    std::mutex mutex_;
    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace sonwright

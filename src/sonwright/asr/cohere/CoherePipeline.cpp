/*
 * Turns speech samples into text with an encoder and a decoder whose caches live outside the
 * model. loadModels() gathers both models, the vocabulary and the decoder variant. transcribe()
 * handles one window; transcribeLong() cuts longer audio into windows and merges their tokens.
 * Both hold mutex_ while transcribeWindowLocked() goes from mel rows through runEncoder() to
 * decodeCacheExternal(), which runs the decoder one token at a time and hands its output caches
 * back on the next step. Text is made last, from the merged ids, since the merge works on ids and
 * not on words.
 */
#include "sonwright/asr/cohere/CoherePipeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/JsonInput.hpp"
#include "sonwright/asr/cohere/CohereAsrError.hpp"
#include "sonwright/asr/cohere/CohereMelSpectrogram.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/asr/shared/TokenStreamMerge.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

// The static is built on first use, and C++ runs that initialisation once even when several
// threads arrive together.
const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

// Only element 0 is written, so the shape must hold exactly one element, such as {1} or {1, 1}.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

// Writes the mask value into elements [from, to) of a contiguous mask.
void mask(MLMultiArray& array, std::int64_t from, std::int64_t to) {
    // Flat indices match positions along the last axis because both mask builders give the other
    // axes length 1. An empty range, from equal to to, writes nothing.
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: {
            auto* values = array.dataAs<coreml::Float16>();
            std::fill(values + from, values + to, coreml::Float16::fromFloat(CoherePipeline::maskValue));
            break;
        }
        case MLMultiArrayDataType::float32: {
            auto* values = array.dataAs<float>();
            std::fill(values + from, values + to, CoherePipeline::maskValue);
            break;
        }
        default:
            for (std::int64_t i = from; i < to; ++i) array.setValue(i, CoherePipeline::maskValue);
    }
}

// The type the decoder declares for its caches; 16-bit floats when it declares none.
MLMultiArrayDataType cacheDataType(const MLModel& decoder) {
    // Only layer 0 is consulted; its type is then used for the caches of all layers and for both
    // attention masks.
    const auto* input = decoder.modelDescription().input("k_cache_0");
    if (input && input->multiArrayConstraint) return input->multiArrayConstraint->dataType;
    return MLMultiArrayDataType::float16;
}

// The prefix "k_cache_", layer 3 and the suffix "_out" give "k_cache_3_out", the output that
// becomes input "k_cache_3" of the next step.
std::string layerName(const char* prefix, std::int64_t layer, const char* suffix = "") {
    return prefix + std::to_string(layer) + suffix;
}

// A decimal integer key with an optional sign, the whole text; nothing otherwise.
std::optional<std::int64_t> tokenKey(std::string_view key) {
    // std::from_chars takes a minus sign but no plus, so a leading plus comes off first: "+42"
    // gives 42.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || key.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // For "12a" the parse stops at the letter, short of the end, and a number too large for 64
    // bits reports an error; both give nothing.
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made only of blanks has no character to keep; returning here keeps npos out of the
    // arithmetic below.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// The encoder's result for one window. Axis 1 of hidden is the sequence, and encoderValidFrames
// says how many of its leading positions stand for audio; the cross-attention mask hides the
// others.
struct CoherePipeline::Encoded {
    std::shared_ptr<MLMultiArray> hidden;
    std::int64_t encoderValidFrames = 0;
};

// The outcome of one window before any merging. The times cover this window alone, so
// transcribeLong() can add them up.
struct CoherePipeline::WindowResult {
    std::vector<std::int64_t> tokens;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
};

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

// v2 gets a self-attention mask of full length at each step, v1 one that grows by a position per
// step. The answer must fit the file that compiledFileName() picks, or the decoder receives a mask
// of another shape.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string_view CoherePipeline::caseName(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    if (!melExtractor_) throw CohereAsrError::invalidInput("The pipeline needs a mel front end");
    // runEncoder() reads melRows rows without checking how many there are, so a front end with
    // fewer is refused here. Extra rows are accepted and left unused.
    if (melExtractor_->config().nMels < melRows) {
        throw CohereAsrError::invalidInput("The front end gives " + std::to_string(melExtractor_->config().nMels) +
                                           " mel rows; the encoder takes " + std::to_string(melRows));
    }
}

CoherePipeline::~CoherePipeline() = default;

// ---- Loading -----------------------------------------------------------------------------

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code error;
    // Tested before the encoder is loaded, so a wrong folder or variant fails without that work.
    // With the error_code overload a failed lookup counts as absent instead of throwing a
    // filesystem error.
    if (!fs::exists(decoderPath, error)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            std::string(caseName(decoderVariant)) + ").");
    }
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = MLModel::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = MLModel::load(decoderPath, configuration);
    // decodeCacheExternal() passes the caches in and takes them back at each step. A decoder
    // without this input cannot be driven that way, and is reported at load time and not in the
    // middle of a transcription.
    if (!models.decoder->modelDescription().input("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    return models;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const fs::path file = vocabDir / "vocab.json";
    std::error_code error;
    if (!fs::is_regular_file(file, error)) throw CohereAsrError::modelNotFound("Cannot read " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Checked after the copy because bad() can only report a read that has been tried.
    if (!in.is_open() || in.bad()) throw CohereAsrError::modelNotFound("Cannot read " + file.string());
    nlohmann::json json;
    try {
        // The callback throws a CohereAsrError, which the catch below lets through, as it takes
        // only the JSON library's parse_error.
        json = platform::JsonInput::parse(text.str(), [&](const std::string& reason) {
            throw CohereAsrError::modelNotFound("vocab.json is not usable (" + file.string() + "): " + reason);
        });
    } catch (const nlohmann::json::parse_error& parseError) {
        throw CohereAsrError::modelNotFound("vocab.json is not JSON (" + file.string() + "): " + parseError.what());
    }
    if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    Vocabulary vocabulary;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
        // Keys are ids written as text, so "13764" becomes 13764. A key that is no integer is
        // skipped, whereas a value that is no string rejects the whole file.
        if (const auto id = tokenKey(key)) vocabulary[*id] = value.get<std::string>();
    }
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

// ---- Transcription -----------------------------------------------------------------------

void CoherePipeline::requirePenalty(float repetitionPenalty) {
    // Dividing by 0, a negative or a NaN penalty would fill the scores with infinities or
    // reverse them, and pick a repeated token.
    if (!std::isfinite(repetitionPenalty) || repetitionPenalty <= 0.0f) {
        throw CohereAsrError::invalidInput("repetitionPenalty must be a finite number above 0, not " +
                                           std::to_string(repetitionPenalty));
    }
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::int64_t maxNewTokens, float repetitionPenalty,
                                                               std::int64_t noRepeatNgram) {
    // Checked ahead of the lock, so a bad argument fails at once instead of waiting for a running
    // transcription.
    requirePenalty(repetitionPenalty);
    std::lock_guard lock(mutex_);
    // Started once the lock is held, so totalSeconds leaves out the wait for other calls.
    const auto start = Clock::now();
    auto window = transcribeWindowLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    // The text has to be made first: the next statement moves the tokens out of window.
    result.text = convertTokensToText(window.tokens, models.vocabulary);
    result.tokenIds = std::move(window.tokens);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::int64_t maxNewTokens, float repetitionPenalty,
                                                                   std::int64_t noRepeatNgram) {
    const auto total = static_cast<std::int64_t>(audio.size());
    // Audio that fits one window is handed over before this method locks mutex_, because
    // transcribe() takes that lock itself.
    if (total <= windowSamples) {
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    }
    requirePenalty(repetitionPenalty);
    // One lock spans all windows, so another call gets its turn only when the whole recording is
    // done.
    std::lock_guard lock(mutex_);
    const auto start = Clock::now();
    TranscriptionResult result;
    std::vector<std::int64_t> merged;
    std::int64_t windowStart = 0;
    std::int64_t windowEnd = windowSamples;
    while (true) {
        auto window = transcribeWindowLocked(audio.subspan(static_cast<std::size_t>(windowStart),
                                                           static_cast<std::size_t>(windowEnd - windowStart)),
                                             models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        // The first window is merged into an empty stream. Later ones may begin with speech that
        // the window before already covered, so simply appending them could repeat words at the
        // seam.
        merged = mergeTokenStreams(merged, window.tokens, seamTokens, seamMinMatch);
        // Tests the window just decoded, so it has to come before windowStart moves: once that
        // window reaches the end of the audio, nothing new is left.
        if (windowStart + windowSamples >= total) break;
        windowStart += windowAdvance;
        windowEnd = std::min(total, windowStart + windowSamples);
        // A remainder this short holds little the previous window did not already hear.
        if (windowEnd - windowStart <= shortestWindow) break;
    }
    result.text = convertTokensToText(merged, models.vocabulary);
    result.tokenIds = std::move(merged);
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::WindowResult CoherePipeline::transcribeWindowLocked(std::span<const float> audio,
                                                                    const LoadedModels& models,
                                                                    CohereAsrConfig::Language language,
                                                                    std::int64_t maxNewTokens, float repetitionPenalty,
                                                                    std::int64_t noRepeatNgram) {
    // A default-made LoadedModels holds null pointers, and both are dereferenced below.
    if (!models.encoder || !models.decoder) throw CohereAsrError::invalidInput("The models are not loaded");
    auto output = melExtractor_->compute(audio);
    auto padded = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, melFrames);
    // Audio shorter than one hop has no valid frame: with a hop of 160, up to 159 samples end
    // here, before either model runs.
    if (padded.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    WindowResult result;
    const auto encoderStart = Clock::now();
    const Encoded encoded = runEncoder(padded.mel, padded.featureLength, *models.encoder);
    result.encoderSeconds = secondsSince(encoderStart);
    const auto decoderStart = Clock::now();
    result.tokens = decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language, maxNewTokens,
                                        repetitionPenalty, noRepeatNgram, *models.decoder,
                                        usesStaticSelfMask(models.decoderVariant));
    result.decoderSeconds = secondsSince(decoderStart);
    return result;
}

CoherePipeline::Encoded CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                   std::int64_t featureLength, const MLModel& encoder) {
    // [1, 128, 3500]: mel row r, frame after frame.
    const auto features = MLMultiArray::make({1, melRows, melFrames}, MLMultiArrayDataType::float32);
    float* values = features->dataAs<float>();
    for (std::int64_t r = 0; r < melRows; ++r) {
        // Row r starts at element r * melFrames, so with 3500 frames row 2 starts at 7000.
        // padOrTruncate() has already brought the rows to melFrames, so the copies fill the array,
        // which is not cleared here.
        const auto& row = paddedMel[static_cast<std::size_t>(r)];
        const auto count = std::min<std::size_t>(row.size(), static_cast<std::size_t>(melFrames));
        if (count > 0) std::memcpy(values + r * melFrames, row.data(), count * sizeof(float));
    }
    const MLDictionaryFeatureProvider inputs{{"input_features", features},
                                             {"feature_length", int32Array({1}, static_cast<std::int32_t>(featureLength))}};
    const auto outputs = encoder.prediction(inputs);
    auto hidden = outputs->multiArray("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // Axis 1 is read below as the sequence length, so a lower rank would index past the shape.
    if (hidden->rank() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' " + hidden->description() +
                                             " has fewer than two dimensions");
    }
    // Read before the return statement moves hidden away: a braced list is evaluated from left to
    // right, so asking for the shape inside it would go through an empty pointer.
    const std::int64_t sequence = hidden->shape()[1];
    return {std::move(hidden), encoderValidFrames(featureLength, sequence, melFrames, encoderFrames)};
}

std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
    // Rounds up, so an encoder frame only partly covered by audio still counts. Scaling 1000 of
    // 3500 mel frames to 400 encoder frames, for example, gives 114.3 and so 115.
    const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                    static_cast<double>(melFrames));
    // Capped by the sequence the encoder really returned, then raised to at least 1 so that the
    // cross-attention mask leaves a position open.
    return std::max<std::int64_t>(1, std::min(static_cast<std::int64_t>(scaled), encoderSeqLen));
}

std::vector<std::int64_t> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                              std::int64_t encoderValidFrames,
                                                              CohereAsrConfig::Language language,
                                                              std::int64_t maxNewTokens, float repetitionPenalty,
                                                              std::int64_t noRepeatNgram, const MLModel& decoder,
                                                              bool useStaticSelfMask) {
    const auto dtype = cacheDataType(decoder);
    // Written so that no budget, however large, overflows.
    const std::int64_t maxSteps =
        maxNewTokens >= decoderPositions ? decoderPositions : std::min(maxNewTokens + promptLength, decoderPositions);
    // A budget negative enough to use up the prompt's steps as well returns no tokens, before any
    // cache is allocated.
    if (maxSteps <= 0) return {};

    // Each layer's caches; every step replaces them with the decoder's own output arrays.
    const coreml::MLMultiArray::Shape cacheShape{1, CohereAsrConfig::numDecoderHeads, decoderPositions,
                                                 CohereAsrConfig::headDim};
    std::vector<std::shared_ptr<MLMultiArray>> keys, values;
    for (std::int64_t layer = 0; layer < cacheLayers; ++layer) {
        // Each layer needs arrays of its own for keys and values. They start as zeros because step
        // 0 has no earlier positions to draw on.
        keys.push_back(MLMultiArray::make(cacheShape, dtype));
        zeroFill(*keys.back());
        values.push_back(MLMultiArray::make(cacheShape, dtype));
        zeroFill(*values.back());
    }
    // Built once, as the encoder output and its valid length stay the same for the whole decode;
    // the self-attention mask depends on the step and is built anew in the loop.
    const auto crossMask = buildCrossAttentionMask(encoderHidden->shape()[1], encoderValidFrames, dtype);
    const auto prompt = CohereAsrConfig::promptSequence(language);

    std::vector<std::int64_t> history;
    std::vector<std::int64_t> generated;
    std::vector<float> scores;
    std::int64_t last = 0;
    for (std::int64_t step = 0; step < maxSteps; ++step) {
        // The first promptLength steps feed the prompt whatever the decoder predicts; later steps
        // feed the token chosen one step before. The step number is also the position id.
        const std::int64_t token = step < promptLength ? prompt[static_cast<std::size_t>(step)] : last;
        MLDictionaryFeatureProvider::Dictionary inputs{
            {"input_id", int32Array({1, 1}, static_cast<std::int32_t>(token))},
            {"position_id", int32Array({1, 1}, static_cast<std::int32_t>(step))},
            {"encoder_hidden_states", encoderHidden},
            {"cross_attention_mask", crossMask},
            {"attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, dtype)}};
        for (std::int64_t layer = 0; layer < cacheLayers; ++layer) {
            inputs.emplace(layerName("k_cache_", layer), keys[static_cast<std::size_t>(layer)]);
            inputs.emplace(layerName("v_cache_", layer), values[static_cast<std::size_t>(layer)]);
        }
        const auto outputs = decoder.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        const auto logits = outputs->multiArray("logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        // The copy lets the two rules below change scores without touching the decoder's array,
        // and the buffer is reused from step to step.
        copyLogitsFloat32(*logits, scores);
        if (scores.empty()) throw CohereAsrError::decodingFailed("Decoder output 'logits' holds no scores");
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        // Runs after the penalty, so that a banned score is not scaled afterwards.
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const std::int64_t next = LogitsArgmax::argmax(scores.data(), static_cast<std::int64_t>(scores.size()));
        history.push_back(token);

        // Predictions made while the prompt is still going in are dropped. The last prompt step
        // already gives the first real token: with ten prompt ids, step 9 produces it and step 10
        // feeds it back.
        if (step >= promptLength - 1) {
            // The end token itself is not kept, and the caches of this step are no longer needed.
            if (next == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(next);
        }
        for (std::int64_t layer = 0; layer < cacheLayers; ++layer) {
            auto key = outputs->multiArray(layerName("k_cache_", layer, "_out"));
            auto value = outputs->multiArray(layerName("v_cache_", layer, "_out"));
            // Carrying on without one of them would pair the next position with a cache that lacks
            // this step, so a missing output ends the decode.
            if (!key || !value) {
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
            }
            keys[static_cast<std::size_t>(layer)] = std::move(key);
            values[static_cast<std::size_t>(layer)] = std::move(value);
        }
        // Set during the prompt too, but read only from step promptLength onwards.
        last = next;
    }
    return generated;
}

// ---- Step helpers ------------------------------------------------------------------------

void CoherePipeline::zeroFill(MLMultiArray& array) {
    const auto type = array.dataType();
    // Bytes of 0 mean the value 0 in these three types, so one memset clears them. It needs a
    // contiguous array, because with gaps between the elements count times element size would not
    // reach the last one.
    if ((type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32 ||
         type == MLMultiArrayDataType::int32) &&
        array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * array.elementSize());
        return;
    }
    array.fill(0);
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen,
                                                                      std::int64_t encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto array = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*array);
    // 0 leaves a position open and the mask value hides it: a sequence of 5 with 3 valid gives
    // three zeros and two mask values. The clamp keeps the start inside the array, so a valid
    // count beyond the sequence masks nothing.
    mask(*array, std::min(encoderSeqLen, std::max<std::int64_t>(encoderValid, 0)), encoderSeqLen);
    return array;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    if (!useStatic) {
        // Covers just the positions fed so far, so nothing needs hiding: step 4 gives five zeros.
        auto array = MLMultiArray::make({1, 1, 1, step + 1}, dtype);
        zeroFill(*array);
        return array;
    }
    auto array = MLMultiArray::make({1, 1, 1, decoderPositions}, dtype);
    zeroFill(*array);
    // The length is fixed here, so positions not yet fed must be hidden: at step 4, positions 0 to
    // 4 stay open and those from 5 on are masked.
    mask(*array, std::min(step + 1, decoderPositions), decoderPositions);
    return array;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    std::vector<float> scores;
    copyLogitsFloat32(logits, scores);
    return scores;
}

void CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits, std::vector<float>& scores) {
    // Takes all elements whatever the shape, so an index in scores is a token id only if the other
    // dimensions have length 1.
    scores.resize(static_cast<std::size_t>(logits.count()));
    if (scores.empty()) return;
    // Without gaps the flat index is the storage index and one run reads everything; otherwise
    // storageOffset() has to map each index.
    if (logits.isContiguous()) {
        FloatReader(logits).readRun(0, 1, logits.count(), scores.data());
        return;
    }
    const FloatReader read(logits);
    for (std::int64_t i = 0; i < logits.count(); ++i) scores[static_cast<std::size_t>(i)] = read(logits.storageOffset(i));
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, std::span<const std::int64_t> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // Each distinct id once: sorted, then every run of equal ids treated at its first. A
    // decode's history (at most 108 ids) sorts on the stack.
    std::array<std::int64_t, decoderPositions> onStack;
    std::vector<std::int64_t> onHeap;
    std::span<std::int64_t> ids;
    if (history.size() <= onStack.size()) {
        ids = std::span<std::int64_t>(onStack.data(), history.size());
    } else {
        onHeap.resize(history.size());
        ids = onHeap;
    }
    std::copy(history.begin(), history.end(), ids.begin());
    // Sorts the copy, as history must keep its order for applyNoRepeatNgram().
    std::sort(ids.begin(), ids.end());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::int64_t id = ids[k];
        // For 7, 7, 9 the second 7 equals its neighbour and is skipped, so an id is penalised once
        // however often it occurred. Ids without a score are passed over.
        if ((k > 0 && ids[k - 1] == id) || id < 0 || id >= static_cast<std::int64_t>(scores.size())) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        // With a penalty of 2, a score of 4 becomes 2 and one of -4 becomes -8. Dividing the
        // negative score would raise it to -2 and favour the repeat.
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const std::int64_t> history,
                                        std::int64_t n) {
    const auto length = static_cast<std::int64_t>(history.size());
    // An n below 1 switches the rule off, and a history shorter than n - 1 has no complete key to
    // look for.
    if (n < 1 || length < n - 1) return;
    const auto ban = [&scores](std::int64_t id) {
        if (id >= 0 && id < static_cast<std::int64_t>(scores.size())) scores[static_cast<std::size_t>(id)] = bannedScore;
    };
    // With single tokens there is no context to compare: each id already in the history is banned.
    if (n == 1) {
        for (const std::int64_t id : history) ban(id);
        return;
    }
    // The key is the last n - 1 ids. With n = 3 and the history 5, 6, 8, 5, 6 it is 5, 6; that
    // pair also stands at index 0, followed by 8, so 8 is banned because it would repeat 5, 6, 8.
    const auto key = history.subspan(static_cast<std::size_t>(length - (n - 1)));
    // The bound guarantees an id after each compared stretch, which also keeps the key from
    // matching itself at the end.
    for (std::int64_t i = 0; i + n <= length; ++i) {
        const auto gram = history.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(n - 1));
        if (std::equal(gram.begin(), gram.end(), key.begin())) ban(history[static_cast<std::size_t>(i + n - 1)]);
    }
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Takes exactly the form <0xE2>, which gives 14 * 16 + 2 = 226; <0x4> has the wrong length and
    // counts as an ordinary piece.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]);
    const int low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary) {
    if (ids.empty()) return "";
    std::string text;
    std::string pending;  // byte pieces not yet decoded
    // One character can be spread over several byte pieces, so they are collected and decoded
    // together: <0xC3> and <0xA9> make é, while neither byte is valid UTF-8 alone.
    const auto flush = [&] {
        if (pending.empty()) return;
        text += UnicodeText::decodingLossy(pending);
        pending.clear();
    };
    for (const std::int64_t id : ids) {
        // Skips ids 0 to 4, the unknown, no-speech, padding, end and start tokens, before the
        // vocabulary is asked.
        if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        // Ids without an entry, empty pieces and those starting with <| add no text. They are
        // skipped before flush(), so they do not split a run of byte pieces.
        if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(found->second)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        // An ordinary piece ends the byte run, whose text must go in first to keep the order.
        flush();
        text += found->second;
    }
    // Bytes at the very end have no later piece to flush them.
    flush();
    std::string spaced;
    constexpr std::string_view boundary = "\u2581";
    for (std::size_t i = 0; i < text.size();) {
        // The marker, U+2581, is three bytes in UTF-8 and becomes one space. Other text is copied
        // byte by byte, which leaves its multi-byte characters whole.
        if (text.compare(i, boundary.size(), boundary) == 0) {
            spaced += ' ';
            i += boundary.size();
        } else {
            spaced += text[i++];
        }
    }
    // A marker on the first word has become a leading space, which is dropped here.
    return std::string(trimSpacesAndTabs(spaced));
}

std::vector<std::int64_t> CoherePipeline::mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                            std::span<const std::int64_t> suffix,
                                                            std::size_t windowTokens, std::size_t minMatch) {
    return TokenStreamMerge::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

}  // namespace sonwright

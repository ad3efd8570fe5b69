/*
 * Runs a whole synthesis in one pass: level and analyse the prompt, budget the frames, embed the
 * tokens, refine seeded noise into mel features with the flow-matching decoder, then turn the new
 * frames into samples with a vocoder of fixed size. The models have fixed input shapes, so shorter
 * data sits at the front of a zero-filled array and a mask or a silence fill covers the rest.
 * Prompt and new speech share one canvas, prompt first, and only the frames after the prompt reach
 * the vocoder. Working buffers are local to the call.
 */
#include "sonwright/tts/quortts/QuorTtsSynthesizer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/quortts/QuorTtsConstants.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsMelExtractor.hpp"
#include "sonwright/tts/quortts/QuorTtsModelStore.hpp"
#include "sonwright/tts/quortts/QuorTtsSolver.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

namespace C = QuorTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;

// Stands in for seed 0, so seed 0 and this value start from the same noise.
constexpr std::uint64_t fallbackSeed = 0xDEADBEEFCAFEBABEULL;
constexpr std::int64_t maxPromptSamples = static_cast<std::int64_t>(C::maxPromptSeconds * C::melSampleRate);
// The value the mel extractor gives for silence. It fills the unused end of the vocoder input,
// where a plain 0 would mean a magnitude of 1.
const float logSilence = std::log(C::logMelFloor);

// Callers rely on the zero fill: masks write only their ones, and the canvas beyond the used
// frames is never written.
std::shared_ptr<MLMultiArray> makeArray(MLMultiArray::Shape shape, MLMultiArrayDataType dataType) {
    try {
        return MLMultiArray::make(std::move(shape), dataType);  // zero-filled
    } catch (const std::exception& error) {
        throw QuorTtsError::inferenceFailed("allocation", error.what());
    }
}

// The provider is built inside the try block, so a rejected input is reported under the stage name
// just like a failed prediction.
std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage, const coreml::MLModel& model,
                                                   Dictionary inputs) {
    try {
        const coreml::MLDictionaryFeatureProvider provider(std::move(inputs));
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw QuorTtsError::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<MLMultiArray> requireOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                            const std::string& stage, const std::string& missing) {
    auto array = outputs.multiArray(name);
    if (!array) throw QuorTtsError::inferenceFailed(stage, missing);
    return array;
}

// A float in its shortest round-trip form, always with a fraction or exponent: "0.0", "-1.5".
std::string shortestDecimal(float value) {
    // Handled apart because to_chars may add a sign or a payload to a NaN.
    if (std::isnan(value)) return "nan";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // The letters i and n keep "inf" as it is, and e does the same for "1e-10"; a bare "2" becomes
    // "2.0".
    if (text.find_first_of(".ein") == std::string::npos) text += ".0";
    return text;
}

// Fixed notation without a fraction. The largest double has 309 digits, which fits the buffer, and
// infinity comes out as "inf".
std::string plainDecimal(double value) {
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0).ptr;
    return std::string(buffer, end);
}

}  // namespace

// The lambdas share ownership of the store and ask it at synthesis time, so building a synthesizer
// loads nothing, and a store that is not ready throws from synthesize().
QuorTtsSynthesizer::QuorTtsSynthesizer(std::shared_ptr<QuorTtsModelStore> store)
    : models_{[store] { return store->textEncoder(); }, [store] { return store->fmDecoder(); },
              [store](std::int64_t bucket) { return store->vocoder(bucket); }} {}

QuorTtsSynthesizer::QuorTtsSynthesizer(Models models) : models_(std::move(models)) {}

// Copies the leading rows of the last two dimensions into a tightly packed destination, reading
// from index 0 of any outer dimension. The destination must hold rowCount × rowLength floats.
void QuorTtsSynthesizer::copyRows(const MLMultiArray& array, float* destination, std::int64_t rowCount,
                                  std::int64_t rowLength, const std::string& stage) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    // The rank test has to come before the indexing by rank - 1 and rank - 2. A last stride of 1
    // is required because each row is copied as one contiguous run.
    if (array.dataType() != MLMultiArrayDataType::float32 || rank < 2 || strides[rank - 1] != 1 ||
        shape[rank - 1] < rowLength || shape[rank - 2] < rowCount) {
        throw QuorTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + MLMultiArray::describeShape(shape) + " strides " +
                       MLMultiArray::describeShape(strides) + " dtype " +
                       std::to_string(static_cast<std::int32_t>(array.dataType())) + " for " +
                       std::to_string(rowCount) + "×" + std::to_string(rowLength) + " read");
    }
    const float* source = array.dataAs<float>();
    // Rows may be padded in memory: with 100 values per row and a row stride of 128, each step
    // skips 28 unused floats.
    const std::int64_t rowStride = strides[rank - 2];
    for (std::int64_t row = 0; row < rowCount; ++row) {
        std::copy_n(source + row * rowStride, rowLength, destination + row * rowLength);
    }
}

// The checks on counts, level and length come before the first model call, so most unusable
// requests fail without inference. The id range and the frames per token are checked later, where
// they are needed.
QuorTtsSynthesisResult QuorTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds,
                                                      std::span<const std::int64_t> textTokenIds,
                                                      std::span<const float> promptAudio24k, float speed,
                                                      std::uint64_t seed) const {
    const auto promptTokenCount = static_cast<std::int64_t>(promptTokenIds.size());
    const auto textTokenCount = static_cast<std::int64_t>(textTokenIds.size());
    if (promptTokenCount == 0) throw QuorTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenCount == 0) throw QuorTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw QuorTtsError::invalidPromptAudio("no samples");
    // Written as a negation so that NaN is refused along with zero and negative speeds.
    if (!(speed > 0.0F)) {
        throw QuorTtsError::invalidPromptAudio("speed must be > 0 (got " + shortestDecimal(speed) + ")");
    }

    // Loudness: a quiet prompt is raised to the target and the speech lowered back after.
    std::vector<float> prompt(promptAudio24k.begin(),
                              promptAudio24k.begin() + std::min<std::int64_t>(
                                                           static_cast<std::int64_t>(promptAudio24k.size()),
                                                           maxPromptSamples));
    double sumOfSquares = 0.0;
    for (const float sample : prompt) sumOfSquares += static_cast<double>(sample) * sample;
    const auto meanSquare = static_cast<float>(sumOfSquares / static_cast<double>(prompt.size()));
    // The same negated form also refuses a NaN mean, which a single NaN sample would cause.
    if (!(meanSquare > 0.0F)) throw QuorTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = std::sqrt(meanSquare);
    const bool quietPrompt = rms < C::targetRms;
    if (quietPrompt) {
        // A prompt at half the target level gets a gain of 2 here, and the finished speech is
        // multiplied by 0.5. Louder prompts are left alone in both places.
        const float gain = C::targetRms / rms;
        for (float& sample : prompt) sample *= gain;
    }

    // Runs after the gain, so the features describe the raised prompt. A new extractor for each
    // call keeps concurrent syntheses from sharing its scratch buffers.
    const auto promptMel = QuorTtsMelExtractor().extract(prompt);
    const auto promptFrames = static_cast<std::int64_t>(promptMel.size());
    if (promptFrames == 0) throw QuorTtsError::invalidPromptAudio("prompt too short for one mel frame");

    const std::int64_t tokenCount = promptTokenCount + textTokenCount;
    // One slot stays free for the pad embedding, which is read from row tokenCount of the encoder
    // output.
    if (tokenCount > C::maxTokens - 1) {
        throw QuorTtsError::inputTooLong("prompt + text tokens " + std::to_string(tokenCount) + " + pad slot > " +
                                         std::to_string(C::maxTokens));
    }

    // The budget is checked as a double: a tiny speed gives a count no integer holds.
    const double generated =
        QuorTtsSolver::generatedFrames(promptFrames, promptTokenCount, textTokenCount, static_cast<double>(speed));
    const double features = static_cast<double>(promptFrames) + generated;
    // An infinite count also compares greater and is refused here, before the conversion to an
    // integer below.
    if (features > static_cast<double>(C::maxFrames)) {
        throw QuorTtsError::inputTooLong("features length " + plainDecimal(features) + " > " +
                                         std::to_string(C::maxFrames) +
                                         " frames (shorter text or shorter prompt required)");
    }
    const auto generatedFrames = static_cast<std::int64_t>(generated);
    const std::int64_t featuresLength = promptFrames + generatedFrames;
    // The output holds generatedFrames - 1 hops, so a single frame would give no samples at all.
    if (generatedFrames < 2) {
        throw QuorTtsError::tokenizerFailed("estimated only " + std::to_string(generatedFrames) +
                                            " generated frames — text too short");
    }
    // Takes the first bucket that is large enough, which is the smallest one only while the list
    // is in ascending order. With buckets of 282 and 555, 300 frames go to 555.
    const auto bucketIt = std::find_if(C::vocoderBuckets.begin(), C::vocoderBuckets.end(),
                                       [&](std::int64_t bucket) { return bucket >= generatedFrames; });
    if (bucketIt == C::vocoderBuckets.end()) {
        throw QuorTtsError::inputTooLong("generated frames " + std::to_string(generatedFrames) +
                                         " exceed the largest vocoder bucket (" +
                                         std::to_string(C::vocoderBuckets.back()) + ")");
    }
    const std::int64_t bucket = *bucketIt;

    // Text encoder: the ids in the first slots, the rest masked; rows 0 … B are read, row B
    // being the pad slot's embedding.
    auto tokens = makeArray({1, C::maxTokens}, MLMultiArrayDataType::int32);
    auto tokenMask = makeArray({1, C::maxTokens}, MLMultiArrayDataType::float32);
    {
        auto* tokenSlots = tokens->dataAs<std::int32_t>();
        std::int64_t slot = 0;
        // Prompt ids come first, matching the canvas, where the prompt's frames precede the new
        // ones. The limit checked above keeps slot within the array.
        for (const auto ids : {promptTokenIds, textTokenIds}) {
            for (const std::int64_t id : ids) {
                if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
                    throw QuorTtsError::tokenizerFailed("token id " + std::to_string(id) +
                                                        " is outside the 32-bit range");
                }
                tokenSlots[slot++] = static_cast<std::int32_t>(id);
            }
        }
        // 1 marks a slot to ignore and the zero fill marks the used ones. The pad slot at index
        // tokenCount is masked too, though its output row is still read.
        std::fill(tokenMask->dataAs<float>() + tokenCount, tokenMask->dataAs<float>() + C::maxTokens, 1.0F);
    }
    const Model textEncoder = models_.textEncoder();
    if (!textEncoder) throw QuorTtsError::notInitialized();
    std::vector<float> embeddings(static_cast<std::size_t>((tokenCount + 1) * C::featDim));
    {
        const std::string stage = "TextEncoder";
        const auto outputs = predict(stage, *textEncoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
        const auto tokenEmbeds = requireOutput(*outputs, "token_embeds", stage, "no token_embeds");
        copyRows(*tokenEmbeds, embeddings.data(), tokenCount + 1, C::featDim, stage);
    }

    // Canvas conditions, frame-major: each frame's token embedding, the prompt's scaled
    // features in its own frames, and the mask over the unused tail.
    const MLMultiArray::Shape canvasShape{1, C::maxFrames, C::featDim};
    auto textCondition = makeArray(canvasShape, MLMultiArrayDataType::float32);
    auto speechCondition = makeArray(canvasShape, MLMultiArrayDataType::float32);
    auto frameMask = makeArray({1, C::maxFrames}, MLMultiArrayDataType::float32);
    // Throws degenerateDuration when there are fewer frames than tokens, for instance at a high
    // speed with a short prompt. The index can reach tokenCount, hence the extra embedding row.
    const auto index = QuorTtsSolver::tokensIndex(tokenCount, featuresLength);
    {
        float* text = textCondition->dataAs<float>();
        for (std::int64_t frame = 0; frame < featuresLength; ++frame) {
            std::copy_n(embeddings.data() + index[static_cast<std::size_t>(frame)] * C::featDim, C::featDim,
                        text + frame * C::featDim);
        }
        float* speech = speechCondition->dataAs<float>();
        for (std::int64_t frame = 0; frame < promptFrames; ++frame) {
            const auto& mel = promptMel[static_cast<std::size_t>(frame)];
            // Writes one value per mel band, so C::featDim must equal QuorTtsMelExtractor::nMels.
            std::transform(mel.begin(), mel.end(), speech + frame * C::featDim,
                           [](float value) { return C::featScale * value; });
        }
        std::fill(frameMask->dataAs<float>() + featuresLength, frameMask->dataAs<float>() + C::maxFrames, 1.0F);
    }

    // Seeded standard-normal start, the cosine branch of Box–Muller on two outputs per value.
    const std::size_t stateCount = static_cast<std::size_t>(featuresLength * C::featDim);
    std::vector<float> state(stateCount);
    {
        SplitMix64 generator(seed == 0 ? fallbackSeed : seed);
        constexpr double smallest = std::numeric_limits<double>::min();
        for (float& value : state) {
            // Two separate statements fix the order of the draws, which a given seed needs to
            // reproduce the same noise.
            const double u1 = generator.nextUniform();
            const double u2 = generator.nextUniform();
            // The lower bound keeps log() finite when u1 is 0. For u1 = 0.6065 and u2 = 0.5 the
            // root is about 1 and the cosine -1, giving about -1.
            value = static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, smallest))) *
                                       std::cos(2.0 * std::numbers::pi * std::max(u2, smallest)));
        }
    }

    auto x = makeArray(canvasShape, MLMultiArrayDataType::float32);
    auto time = makeArray({1}, MLMultiArrayDataType::float32);
    auto guidance = makeArray({1}, MLMultiArrayDataType::float32);
    guidance->dataAs<float>()[0] = C::guidanceScale;
    const auto grid = QuorTtsSolver::timeSteps(C::numSteps, C::tShift);

    const Model fmDecoder = models_.fmDecoder();
    if (!fmDecoder) throw QuorTtsError::notInitialized();
    std::vector<float> velocity(stateCount);
    // Counts from 1 because step k moves from grid[k - 1] to grid[k]; the grid has numSteps + 1
    // entries. Stage names count from 0.
    for (std::int64_t step = 1; step <= C::numSteps; ++step) {
        const std::string stage = "FmDecoder step " + std::to_string(step - 1);
        const auto tCur = static_cast<float>(grid[static_cast<std::size_t>(step - 1)]);
        const auto tNext = static_cast<float>(grid[static_cast<std::size_t>(step)]);
        time->dataAs<float>()[0] = tCur;
        // The same input arrays serve all steps. Only t and the used front of x change; the tail
        // of x stays zero under the mask.
        std::copy(state.begin(), state.end(), x->dataAs<float>());
        const auto outputs = predict(stage, *fmDecoder,
                                     {{"t", time},
                                      {"x", x},
                                      {"text_condition", textCondition},
                                      {"speech_condition", speechCondition},
                                      {"guidance_scale", guidance},
                                      {"padding_mask", frameMask}});
        const auto v = requireOutput(*outputs, "v", stage, "no v output");
        copyRows(*v, velocity.data(), featuresLength, C::featDim, stage);
        // The anchor update: x1 is the predicted end point, x0 the predicted start.
        const bool isLast = step == C::numSteps;
        for (std::size_t i = 0; i < stateCount; ++i) {
            const float x1 = state[i] + (1.0F - tCur) * velocity[i];
            // x1 must be computed first, as this line overwrites the state it is derived from. At
            // the last step tNext is the end of the grid, 1, where the blend reduces to x1 anyway.
            state[i] = isLast ? x1 : (1.0F - tNext) * (state[i] - tCur * velocity[i]) + tNext * x1;
        }
    }

    // Vocoder: the new frames bin-major and unscaled, the bucket's tail at the silence floor.
    auto mel = makeArray({1, C::featDim, bucket}, MLMultiArrayDataType::float32);
    {
        float* melValues = mel->dataAs<float>();
        for (std::int64_t bin = 0; bin < C::featDim; ++bin) {
            float* row = melValues + bin * bucket;
            for (std::int64_t frame = 0; frame < generatedFrames; ++frame) {
                // Transposes from frame-major to bin-major and skips the prompt: with 94 prompt
                // frames and 100 bins, bin 3 of new frame 0 is read from 9,403. The factor 10
                // undoes C::featScale, so the two must change together.
                row[frame] = 10.0F * state[static_cast<std::size_t>((promptFrames + frame) * C::featDim + bin)];
            }
            std::fill(row + generatedFrames, row + bucket, logSilence);
        }
    }
    const std::string vocoderStage = "Vocoder" + std::to_string(bucket);
    // With a model store behind it, this call may load the vocoder from disk the first time a
    // bucket is needed.
    const Model vocoder = models_.vocoder(bucket);
    const auto vocoderOutputs = predict(vocoderStage, *vocoder, {{"mel", mel}});
    const auto audio = requireOutput(*vocoderOutputs, "audio", vocoderStage, "no audio output");
    const std::int64_t outputLength = audio->shape().empty() ? audio->count() : audio->shape().back();
    // Cuts off the audio made from the silent tail of the bucket: 141 generated frames keep at
    // most 140 hops, or fewer if the model returned less.
    const std::int64_t sampleCount = std::min(outputLength, (generatedFrames - 1) * C::hop48k);
    std::vector<float> samples(static_cast<std::size_t>(sampleCount));
    copyRows(*audio, samples.data(), 1, sampleCount, vocoderStage);

    // Clamping precedes the level restore. The restore factor is below 1, so the result stays
    // within -1 … 1.
    for (float& sample : samples) sample = std::clamp(sample, -1.0F, 1.0F);
    if (quietPrompt) {
        const float restore = rms / C::targetRms;
        for (float& sample : samples) sample *= restore;
    }

    logger_.info("QuorTTS synth: prompt " + std::to_string(promptFrames) + " frames, generated " +
                 std::to_string(generatedFrames) + " frames (bucket " + std::to_string(bucket) + "), " +
                 std::to_string(sampleCount) + " samples @48kHz");
    return {std::move(samples), C::outputSampleRate, promptFrames, generatedFrames, featuresLength};
}

}  // namespace sonwright

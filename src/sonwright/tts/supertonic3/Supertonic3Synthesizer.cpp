/*
 * Speaks one piece of text by running four models in sequence. The duration predictor says how
 * long the speech lasts, the text encoder turns the text into an embedding, the vector estimator
 * refines random noise of that length step by step, and the vocoder turns the refined latent into
 * samples. infer drives the whole path and the other functions serve it, by building input arrays,
 * running a model or reshaping its output. The models come from the shared store, which must be
 * loaded beforehand, and a failed prediction is reported under the name of its stage.
 */
#include "sonwright/tts/supertonic3/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ModelStore.hpp"
#include "sonwright/tts/supertonic3/Supertonic3MultiArray.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using Shape = std::vector<std::int64_t>;

// [1] followed by the stored dimensions without their first entry.
Shape modelShape(const std::vector<std::int64_t>& dims) {
    // The stored first dimension is replaced by a batch of one: {3, 8, 16} becomes {1, 8, 16}.
    // Empty dimensions give {1}.
    Shape shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

std::shared_ptr<MLMultiArray> output(const coreml::MLFeatureProvider& outputs, const std::string& stage,
                                     const std::string& name) {
    auto array = outputs.multiArray(name);
    if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return array;
}

// Keeps the first `length` of every `padded`-long channel row.
std::vector<float> cropRows(const std::vector<float>& values, std::int64_t rows, std::int64_t padded,
                            std::int64_t length) {
    // With 2 rows, padded 4 and length 3, the values at 0–2 and 4–6 are kept and those at 3 and 7
    // dropped. The caller must pass rows × padded values and a length no greater than padded.
    std::vector<float> cropped(static_cast<std::size_t>(rows * length));
    for (std::int64_t row = 0; row < rows; ++row) {
        std::copy_n(values.begin() + row * padded, length, cropped.begin() + row * length);
    }
    return cropped;
}

// One input array through `maker`, its failure named for the input: stage "tensor".
template <typename T, typename Maker>
std::shared_ptr<MLMultiArray> tensor(const std::vector<T>& values, const Shape& shape, Maker maker) {
    try {
        return maker(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", MLMultiArray::describeShape(shape),
            "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::UniformSource uniformSource)
    : store_(std::move(store)), processor_(std::move(processor)), uniformSource_(std::move(uniformSource)) {}

std::shared_ptr<coreml::MLFeatureProvider> Supertonic3Synthesizer::predict(const std::string& stage,
                                                                           const coreml::MLModel& model,
                                                                           const Inputs& inputs) {
    // Building the inputs and running the model have separate try blocks, so that a rejected input
    // is marked "feature provider" and can be told from a failure inside the model.
    std::unique_ptr<coreml::MLDictionaryFeatureProvider> provider;
    try {
        provider = std::make_unique<coreml::MLDictionaryFeatureProvider>(inputs);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, std::string("feature provider: ") + error.what());
    }
    try {
        return model.prediction(*provider);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeInt32(const std::vector<std::int32_t>& values,
                                                                const Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeInt32);
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeFloat32(const std::vector<float>& values,
                                                                  const Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeFloat32);
}

// Gives the estimator's output the shape and element type that the next step's input needs. Only
// the grouping into dimensions may change; a different number of elements is an error.
std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::reshape(const std::shared_ptr<MLMultiArray>& array,
                                                              const Shape& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    if (count != array->count()) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", MLMultiArray::describeShape(shape),
                                                   "count=" + std::to_string(array->count()));
    }
    // An array that already fits is passed on without a copy. Otherwise its values are read out in
    // row-major order and written to a new float32 array.
    if (array->shape() == shape && array->dataType() == coreml::MLMultiArrayDataType::float32) return array;
    return makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed) const {
    // Zero steps are allowed: the denoising loop is then skipped and the starting noise goes to
    // the vocoder as it is.
    if (totalSteps < 0) {
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "total steps must not be negative, got " + std::to_string(totalSteps));
    }
    // 1–2: the text and style inputs.
    const auto encoded = processor_.encode({text}, {language});
    std::vector<std::int32_t> ids;
    ids.reserve(encoded.ids.front().size());
    for (const auto id : encoded.ids.front()) {
        // The model takes 32-bit ids while the processor gives 64-bit ones. Clamping pins an id
        // outside the range to the nearest limit, where a plain cast would wrap it to an unrelated
        // id.
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
            id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
    }
    const auto& maskRow = encoded.mask.front().front();
    // The ids and the mask must have the same width; a mask row of another length fails the shape
    // check in makeFloat32.
    const auto width = static_cast<std::int64_t>(ids.size());
    const auto textIds = makeInt32(ids, {1, width});
    const auto textMask = makeFloat32(maskRow, {1, 1, width});
    const auto styleTtl = makeFloat32(style.ttlValues, modelShape(style.ttlDims));
    const auto styleDp = makeFloat32(style.dpValues, modelShape(style.dpDims));

    // 3: durations, divided by the speed (never below 0.05 s; a NaN becomes 0.05 s).
    const auto durationOutputs = predict("duration_predictor", *store_->durationPredictor(),
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    auto durations = Supertonic3MultiArray::extractFloats(*output(*durationOutputs, "duration_predictor", "duration"));
    const auto config = store_->config();
    // The comparison is false for zero, negative and NaN speeds, so all of them divide by 0.05 and
    // never by zero. A predicted 3 s at speed 1.5 becomes 2 s, and at speed 0 it becomes 60 s.
    const float divisor = speed > 0.05F ? speed : 0.05F;
    for (auto& duration : durations) {
        const float scaled = duration / divisor;
        duration = scaled > 0.05F ? scaled : 0.05F;
        // An infinite (or absurdly long) duration has no sample count; refuse it before any
        // conversion.
        if (!std::isfinite(duration) || !(std::fabs(duration * static_cast<float>(config.ae.sampleRate)) < 9.0e18F)) {
            // The limit of 9.0e18 samples lies just below the largest 64-bit integer, about
            // 9.22e18, so the later conversions to a sample count stay in range.
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "predicted duration " + std::to_string(duration) + " s has no sample count");
        }
    }

    // 4: the text embedding.
    const auto encoderOutputs = predict("text_encoder", *store_->textEncoder(),
                                        {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    // Computed once and fed unchanged to each denoising step.
    const auto textEmb = output(*encoderOutputs, "text_encoder", "text_emb");

    // 5–7: the noise, the estimator for its length and the padding to that estimator.
    const auto noisy = Supertonic3LatentSampler::sampleNoisyLatent(
        durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor,
        config.ttl.latentDim, uniformSource_ ? uniformSource_ : Supertonic3LatentSampler::systemUniformSource());
    // The length is the duration in samples divided by the samples per latent frame, rounded up.
    // With 44100 Hz, a base chunk of 512 and a compression of 6, 2 s is 88200 ÷ 3072, so 29
    // frames.
    const auto [bsz, channels, length] = noisy.dims;
    const auto estimator = store_->vectorEstimator(static_cast<int>(length));
    const std::int64_t padded = estimator.paddedLength;
    std::shared_ptr<MLMultiArray> latent;
    std::shared_ptr<MLMultiArray> latentMask;
    // Holds for the dynamic estimators, and for a bucketed one when the latent happens to fill its
    // bucket exactly.
    if (padded == length) {
        latent = makeFloat32(noisy.noisyLatent, {bsz, channels, padded});
        latentMask = makeFloat32(noisy.latentMask, {bsz, 1, padded});
    } else {
        // Sized for a single item, in line with the one text encoded above; with a larger bsz the
        // shape check in makeFloat32 would throw.
        std::vector<float> values(static_cast<std::size_t>(channels * padded), 0.0F);
        for (std::int64_t c = 0; c < channels; ++c) {
            // Each channel is padded at its own end. Going from 29 to 128 frames, channel 1 moves
            // from offset 29 to offset 128; adding all the zeros after the last channel would
            // instead put values into the wrong channels.
            std::copy_n(noisy.noisyLatent.begin() + c * length, length, values.begin() + c * padded);
        }
        auto mask = noisy.latentMask;
        // The added frames get a mask of 0, which marks them as padding for the estimator.
        mask.resize(static_cast<std::size_t>(padded), 0.0F);
        latent = makeFloat32(values, {bsz, channels, padded});
        latentMask = makeFloat32(mask, {bsz, 1, padded});
    }

    // 8: denoising.
    const auto totalStep = makeFloat32({static_cast<float>(totalSteps)}, {1});
    // Steps count from 0, so with 8 steps current_step runs from 0 to 7 while total_step stays 8.
    // The steps cannot be reordered or run side by side, as each one reads the latent left by the
    // one before.
    for (int step = 0; step < totalSteps; ++step) {
        const auto outputs = predict("vector_estimator", *estimator.model,
                                     {{"noisy_latent", latent},
                                      {"text_emb", textEmb},
                                      {"style_ttl", styleTtl},
                                      {"latent_mask", latentMask},
                                      {"text_mask", textMask},
                                      {"current_step", makeFloat32({static_cast<float>(step)}, {1})},
                                      {"total_step", totalStep}});
        latent = reshape(output(*outputs, "vector_estimator", "denoised_latent"), {bsz, channels, padded});
    }

    // 9: the crop back to the latent's own length.
    if (padded != length) {
        // Each channel of each item is one row, so 144 channels of 128 frames shrink to 144 of 29.
        // The vocoder then sees only the latent's own frames and makes no audio from the padding.
        latent = makeFloat32(cropRows(Supertonic3MultiArray::extractFloats(*latent), bsz * channels, padded, length),
                             {bsz, channels, length});
    }

    // 10: audio, cut to the predicted duration.
    const auto vocoderOutputs = predict("vocoder", *store_->vocoder(), {{"latent", latent}});
    auto samples = Supertonic3MultiArray::extractFloats(*output(*vocoderOutputs, "vocoder", "wav"));
    const float duration = durations.empty() ? 0.0F : durations.front();
    // Needed because the latent was rounded up to whole frames: 2 s takes 29 frames, which span 29
    // × 3072 = 89088 samples, but only 88200 belong to the duration.
    const auto wanted = static_cast<std::int64_t>(duration * static_cast<float>(config.ae.sampleRate));
    // The minimum means audio is only ever cut, never extended. If the vocoder gives fewer samples
    // than wanted they all stay, and the returned duration is still the predicted one.
    const auto n = std::min(static_cast<std::int64_t>(samples.size()), wanted);
    if (n >= 1) samples.resize(static_cast<std::size_t>(n));
    return {std::move(samples), duration};
}

}  // namespace sonwright

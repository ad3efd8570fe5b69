/*
 * Checks the declared inputs and outputs of two models, derives array shapes and a batch limit
 * from them, and runs the models on audio. Samples go into a filter-bank input array, the filter
 * bank turns them into features, and the embedding model combines those features with a row of
 * frame weights into one vector. The constructor settles the shapes and counts that the later
 * steps read, so a model lacking a needed array input is refused there. The same steps serve
 * batches of windows and a single time span.
 */
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineProfiling.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonwright {

namespace {

using coreml::MLFeatureDescription;
using coreml::MLMultiArray;
using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayDataType;
using Shape = OfflineEmbeddingExtractor::Shape;

// Seconds beyond which a sample index no longer fits comfortably in 64 bits at any rate.
constexpr double sampleIndexLimit = 4.0e18;

// Name and multi-array type must both match, so a feature of the right name but another type
// counts as absent. The pointer leads into `features` and is valid no longer than that vector.
const MLFeatureDescription* arrayFeature(const std::vector<MLFeatureDescription>& features, const std::string& name) {
    for (const auto& feature : features) {
        if (feature.name == name && feature.type == coreml::MLFeatureType::multiArray) return &feature;
    }
    return nullptr;
}

// Compares names alone; whether the feature can be read as an array is left to the check in
// runEmbeddingModel.
bool hasFeature(const std::vector<MLFeatureDescription>& features, const std::string& name) {
    return std::any_of(features.begin(), features.end(), [&](const auto& f) { return f.name == name; });
}

// The multi-array constraint of input `name`, or null when there is none.
const MLMultiArrayConstraint* inputConstraint(const coreml::MLModel& model, const std::string& name) {
    const auto* feature = arrayFeature(model.modelDescription().inputs, name);
    return feature && feature->multiArrayConstraint ? &*feature->multiArrayConstraint : nullptr;
}

// Being noreturn, it lets the constructor use a constraint right after its null check.
[[noreturn]] void bindingFailed(const AppLogger& logger, const std::string& message) {
    logger.error(message);
    throw OfflineDiarizationError::processingFailed(message);
}

// `rank` dimensions of 1 with `last` as the last one.
Shape unitShapeEndingIn(std::int64_t rank, std::int64_t last) {
    // A rank of 3 and a last of 160000 give 1×1×160000. A rank below 1 is raised to 1, because
    // back() needs an element.
    Shape shape(static_cast<std::size_t>(std::max<std::int64_t>(rank, 1)), 1);
    shape.back() = last;
    return shape;
}

// Positions past the end repeat the last fallback size, and the result is at least 1: with {1,
// 160000}, index 2 gives 160000.
std::int64_t fallbackAt(const Shape& fallback, std::size_t i) {
    const std::int64_t value = fallback.empty() ? 1 : (i < fallback.size() ? fallback[i] : fallback.back());
    return std::max<std::int64_t>(value, 1);
}

std::string joined(const Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// round() of a time in samples, halves away from zero, kept within a safe 64-bit range.
std::int64_t sampleIndex(double seconds, double sampleRate) {
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined. NaN would pass through the clamp, so callers must rule it out first.
    return static_cast<std::int64_t>(std::round(std::clamp(seconds * sampleRate, -sampleIndexLimit, sampleIndexLimit)));
}

// A zeroed array of `shape` holding the first min(elements, limit, values) of `values`.
std::shared_ptr<MLMultiArray> preparedInput(ANEMemoryOptimizer& optimizer, const Shape& shape, const float* values,
                                            std::int64_t limit, std::int64_t count) {
    auto array = optimizer.createAlignedArray(shape, MLMultiArrayDataType::float32);
    // The smallest of the three wins, so neither the array nor the source is overrun, and a
    // negative count becomes 0. With 40000 samples for a 1×1×160000 array, the first quarter is
    // filled.
    const std::int64_t n = std::max<std::int64_t>(0, std::min({array->count(), limit, count}));
    optimizer.optimizedCopy(std::span<const float>(values, static_cast<std::size_t>(n)), *array, 0, true);
    return array;
}

}  // namespace

// The order matters: the window bounds the audio length, which in turn shapes the filter-bank
// input. A missing model, a bad window or an unsuitable model throws, so no half-configured
// extractor exists.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbank,
                                                     std::shared_ptr<coreml::MLModel> embedding, PLDATransform plda,
                                                     OfflineDiarizerConfig configuration)
    : fbankModel(std::move(fbank)),
      embeddingModel(std::move(embedding)),
      pldaTransform(std::move(plda)),
      config(std::move(configuration)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    // The members are tested because the parameters have already been moved from.
    if (!fbankModel) throw OfflineDiarizationError::modelNotLoaded("FBank");
    if (!embeddingModel) throw OfflineDiarizationError::modelNotLoaded("Embedding");
    const std::int64_t window = windowSamples();
    if (window < 1 || window > OfflineDiarizerConfig::maxSamplesPerWindow) {
        throw OfflineDiarizationError::invalidConfiguration(
            "segmentation window of " + std::to_string(window) + " samples; allowed 1 to " +
            std::to_string(OfflineDiarizerConfig::maxSamplesPerWindow));
    }

    const auto* audio = inputConstraint(*fbankModel, fbankInputName);
    if (!audio) bindingFailed(logger, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    // The model's own length counts up to the window: with a window of 160000, a model taking
    // 80000 keeps 80000 and one taking 240000 is held to 160000.
    audioSampleCount = std::max<std::int64_t>(1, std::min(resolveElementCount(audio, window), window));
    fbankInputShape = sanitizedShape(audio, unitShapeEndingIn(std::max<std::int64_t>(dimensionHint(audio), 3),
                                                              audioSampleCount));

    if (!arrayFeature(fbankModel->modelDescription().outputs, fbankOutputName)) {
        bindingFailed(logger, "FBANK model missing `fbank_features` multiarray output");
    }
    if (!arrayFeature(embeddingModel->modelDescription().inputs, fbankFeatureName)) {
        bindingFailed(logger, "Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = inputConstraint(*embeddingModel, weightInputName);
    if (!weights) bindingFailed(logger, "Embedding model missing `weights` multiarray input");
    // A model that declares no fixed weight length gets defaultWeightFrameCount. Masks are
    // resampled to this length.
    weightFrameCount = std::max<std::int64_t>(1, resolveElementCount(weights, defaultWeightFrameCount));
    weightInputShape = sanitizedShape(weights, unitShapeEndingIn(std::max<std::int64_t>(dimensionHint(weights), 2),
                                                                 weightFrameCount));

    // Stays between 1 and maxModelBatch whatever the configuration asks for; a batchSize of 0
    // becomes 1.
    modelBatchLimit = std::min(std::max<std::int64_t>(config.embedding.batchSize, 1), maxModelBatch);
    if (!hasFeature(embeddingModel->modelDescription().outputs, embeddingOutputName)) {
        bindingFailed(logger, "Embedding model missing `embedding` multiarray output");
    }
    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" + joined(fbankInputShape) +
                 "] → " + fbankOutputName + "; embedding consumes " + fbankFeatureName + " + " + weightInputName + "[" +
                 joined(weightInputShape) + "] (frames=" + std::to_string(weightFrameCount) +
                 "), maxBatch=" + std::to_string(modelBatchLimit) + ", output=" + embeddingOutputName);
}

std::int64_t OfflineEmbeddingExtractor::windowSamples() const { return config.samplesPerWindow(); }

// Takes the last dimension, or the one before it when the last is below 1 and so not fixed. {1, 1,
// 160000} and {1, 160000, 0} both give 160000; {1, 0, 0} gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const MLMultiArrayConstraint* constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Consults enumerated shapes, the plain shape and the size ranges in the same order as
// sanitizedShape, so the rank agrees with the shape chosen there. 0 means unknown, and the
// constructor raises it to its own minimum.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint* constraint) {
    if (!constraint) return 0;
    const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
    return static_cast<std::int64_t>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

// Replaces each size below 1 by the fallback's size at that position, since an array needs
// concrete dimensions: {0, 1, -1} with a fallback of {1, 1, 160000} becomes {1, 1, 160000}. An
// empty shape takes the whole fallback.
Shape OfflineEmbeddingExtractor::sanitizedShape(const Shape& shape, const Shape& fallback) {
    if (shape.empty()) {
        Shape raised = fallback;
        for (auto& dimension : raised) dimension = std::max<std::int64_t>(dimension, 1);
        return raised;
    }
    Shape result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) result[i] = shape[i] >= 1 ? shape[i] : fallbackAt(fallback, i);
    return result;
}

// Picks one concrete shape from what the model declares. The enumerated list is asked first,
// because a model restricted to listed shapes accepts no others.
Shape OfflineEmbeddingExtractor::sanitizedShape(const MLMultiArrayConstraint* constraint, const Shape& fallback) {
    if (constraint) {
        const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
        if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
        if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
        const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
        if (!ranges.empty()) {
            Shape result(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                // The lower bound is a size the range allows; a bound below 1 takes the fallback
                // instead.
                result[i] = ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackAt(fallback, i);
            }
            return result;
        }
    }
    return sanitizedShape(Shape{}, fallback);
}

// Samples past audioSampleCount are dropped, and a shorter chunk leaves zeros at the end, so the
// input shape is the same for any length.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                           std::int64_t length) const {
    return preparedInput(*memoryOptimizer, fbankInputShape, chunkPointer, audioSampleCount, length);
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    return preparedInput(*memoryOptimizer, weightInputShape, weights.data(), weightFrameCount,
                         static_cast<std::int64_t>(weights.size()));
}

// Returns one feature array per input in input order, which is how callers match features to
// windows. An empty list returns without a prediction.
std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> batch;
    batch.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        batch.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankInputName, coreml::MLFeatureValue(array)}}));
    }
    for (const auto& array : audioArrays) prefetchToNeuralEngine(*array);
    const auto results = fbankModel->predictions(batch);
    if (results.size() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    }
    std::vector<std::shared_ptr<MLMultiArray>> features;
    features.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A null result and a result without the named output end in the same error, so the
        // returned list holds no null pointers.
        auto array = results[i] ? results[i]->multiArray(fbankOutputName) : nullptr;
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        }
        features.push_back(std::move(array));
    }
    return features;
}

// Runs as a batch of one, so a single window goes through the same checks as many.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MLMultiArray>& audioArray) const {
    auto features = runFbankBatch({audioArray});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                                                const std::shared_ptr<MLMultiArray>& weightsArray) const {
    const ZeroCopyDiarizerFeatureProvider inputs({{fbankFeatureName, coreml::MLFeatureValue(fbankFeatures)},
                                                  {weightInputName, coreml::MLFeatureValue(weightsArray)}});
    const auto outputs = embeddingModel->prediction(inputs);
    const auto embedding = outputs->multiArray(embeddingOutputName);
    if (!embedding) {
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
    }
    // The length comes from the output array's element count, whatever its shape.
    std::vector<float> values(static_cast<std::size_t>(embedding->count()));
    readFloats(*embedding, values);
    return values;
}

// Embeds one time span as if it lay at the start of a window: its samples go to the front, silence
// follows, and the weights cover the occupied part. A span longer than the window is cut to its
// first window's length.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const auto emptySpan = [&] {
        return OfflineDiarizationError::processingFailed("embedSpan: empty span [" + NumberText::shortest(startSeconds) +
                                                         "s, " + NumberText::shortest(endSeconds) + "s)");
    };
    // Also keeps NaN from reaching the integer cast in sampleIndex.
    if (!std::isfinite(startSeconds) || !std::isfinite(endSeconds)) throw emptySpan();
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const std::int64_t window = windowSamples();
    const std::int64_t startSample = sampleIndex(startSeconds, sampleRate);
    const std::int64_t endSample = sampleIndex(endSeconds, sampleRate);
    const std::int64_t first = std::max<std::int64_t>(0, startSample);
    // At 16000 Hz, a span from -1 s to 2 s gives first = 0 and count = 32000 if the audio and the
    // window are that long. A reversed span, or one starting after the audio, gives a count below
    // 1.
    const std::int64_t count = std::min(std::min(audioSource.sampleCount(), endSample) - first, window);
    if (count < 1) throw emptySpan();

    std::vector<float> samples(static_cast<std::size_t>(window), 0.0f);
    audioSource.copySamples(samples.data(), first, count);
    const auto features = runFbankModel(prepareFbankInput(samples.data(), count));

    // The leading share of weight frames that the span's samples occupy in a window.
    const std::int64_t n = weightFrameCount;
    // 40000 samples of a 160000-sample window occupy a quarter, so 25 of 100 weight frames are set
    // to 1.
    const double share = std::round(static_cast<double>(count) / static_cast<double>(window) * static_cast<double>(n));
    // A very short span could round to 0 frames; one is kept so that the weights are not all zero.
    const std::int64_t active = std::max<std::int64_t>(1, std::min<std::int64_t>(n, static_cast<std::int64_t>(share)));
    std::vector<float> weights(static_cast<std::size_t>(n), 0.0f);
    std::fill_n(weights.begin(), active, 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

void OfflineEmbeddingExtractor::emitProfileLog(std::string_view line) {
    // Created on the first call and shared by later ones; initialization of a function-local
    // static is thread-safe.
    static const AppLogger profilingLogger("OfflineEmbedding");
    OfflineProfiling::emit(line, profilingLogger);
}

}  // namespace sonwright

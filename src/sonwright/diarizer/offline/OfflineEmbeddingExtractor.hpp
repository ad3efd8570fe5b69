#pragma once
// Turns audio into speaker embeddings with two models of the offline set: the filter bank
// ("audio" -> "fbank_features") and the embedding model, which pools the features under a
// per-frame weight vector ("fbank_features" + "weights" -> "embedding", 256 values for the
// published model). It carries the PLDA transform that the window-by-window extraction
// applies to its batches.
//
//     OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
//                                         PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
//     auto embedding = extractor.embedSpan(source, 12.5, 14.0);
//
// Binding: the models are matched by feature name, and the shapes of the "audio" and
// "weights" inputs are resolved from their declared constraints (fixed, enumerated or ranged
// shapes), falling back to one window of samples and 589 weight frames.
//
// A value record built once per run and not changed afterwards; copies share the models and
// a pool of aligned arrays guarded by its own lock. Its operations may run on any thread;
// one extraction calls the models from its own thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
struct MLMultiArrayConstraint;
}  // namespace coreml

namespace platform {
template <class T>
class Channel;
}  // namespace platform

namespace sonwright {

class ANEMemoryOptimizer;
class AudioSampleSource;

struct OfflineEmbeddingExtractor {
    using Shape = std::vector<std::int64_t>;
    // The weight frames of one 10-second segmentation window.
    static constexpr std::int64_t defaultWeightFrameCount = 589;
    static constexpr std::int64_t maxModelBatch = 32;

    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    PLDATransform pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    // Resolved shapes of the "audio" and "weights" inputs.
    Shape fbankInputShape;
    Shape weightInputShape;
    // Samples the filter bank takes per window (never more than a window).
    std::int64_t audioSampleCount = 0;
    // Weight frames the embedding model takes.
    std::int64_t weightFrameCount = 0;
    // The largest batch an extraction uses: the configured batch size within 1 … 32.
    std::int64_t modelBatchLimit = 1;
    std::string embeddingOutputName = "embedding";

    // Binds the two models. Throws OfflineDiarizationError processingFailed, after logging it
    // at error level, with the first of: "FBANK model is missing `audio` multiarray input;
    // required for offline pipeline", "FBANK model missing `fbank_features` multiarray
    // output", "Embedding model missing `fbank_features` multiarray input", "Embedding model
    // missing `weights` multiarray input", "Embedding model missing `embedding` multiarray
    // output"; invalidConfiguration when the configuration's window is not 1 …
    // maxSamplesPerWindow samples.
    OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel, std::shared_ptr<coreml::MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // Samples per segmentation window: window duration × sample rate, truncated.
    std::int64_t windowSamples() const;

    // The raw embedding (no PLDA) of [startSeconds, endSeconds) of `audioSource`, at most
    // one window of it from the start: the samples go to the filter bank zero-padded, and the
    // leading share of weight frames that they occupy is set to 1. Throws
    // OfflineDiarizationError processingFailed "embedSpan: empty span [Xs, Ys)" when no
    // sample lies in the span (a start at or past the end, an end at or before the start, a
    // time that is not finite); the runners' errors; the source's errors unchanged.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    // ---- Window-by-window extraction (OfflineEmbeddingExtraction.cpp) --------------------
    // One TimedEmbedding per (window, local speaker) with enough clean speech, in arrival
    // order of the windows and then by speaker, each with its PLDA row. Windows are taken
    // from `segmentationStream` as they arrive, so the extraction runs while the segmentation
    // still produces them. Throws the stream's error; OfflineDiarizationError
    // processingFailed for mismatched batch outputs or a chunk whose rows of speaker weights
    // differ in length; the models' errors; CancellationError when `stop` is requested.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  platform::Channel<SegmentationChunk>& segmentationStream,
                                                  std::stop_token stop = {}) const;
    // The same over a finished segmentation: one chunk per window that has speaker weights.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;

    // ---- Runners shared by every extraction path -----------------------------------------

    // A zeroed array of fbankInputShape with the first min(elements, audioSampleCount,
    // length) samples.
    std::shared_ptr<coreml::MLMultiArray> prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
    // The filter bank's feature arrays for `audioArrays`, in order, from one batch
    // prediction. Throws processingFailed "FBANK batch produced X outputs for Y inputs",
    // "FBANK model missing fbank_features output at batch index i"; the model's errors.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const;
    // runFbankBatch of one array; processingFailed "FBANK model produced no output".
    std::shared_ptr<coreml::MLMultiArray> runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray) const;
    // A zeroed array of weightInputShape with the first min(elements, weightFrameCount,
    // weights) values.
    std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(std::span<const float> weights) const;
    // The embedding of one feature array under one weights array, every value of the
    // "embedding" output in order (converted to 32-bit float). Throws processingFailed
    // "Embedding model missing embedding output"; the model's errors.
    std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const;

    // ---- Shape resolution ----------------------------------------------------------------

    // The fixed shape's last dimension when ≥ 1, else the one before it when ≥ 1, else
    // `fallback` (also without a constraint or with an empty fixed shape).
    static std::int64_t resolveElementCount(const coreml::MLMultiArrayConstraint* constraint, std::int64_t fallback);
    // The rank of the first enumerated shape, else of the fixed shape, else the number of
    // size ranges.
    static std::int64_t dimensionHint(const coreml::MLMultiArrayConstraint* constraint);
    // Every dimension below 1 replaced by the fallback's at that position (its last one past
    // its end, 1 without one) raised to 1; an empty shape becomes the fallback raised to 1.
    static Shape sanitizedShape(const Shape& shape, const Shape& fallback);
    // sanitizedShape of the first enumerated shape, else of the fixed shape, else the size
    // ranges' lower bounds, else the fallback.
    static Shape sanitizedShape(const coreml::MLMultiArrayConstraint* constraint, const Shape& fallback);

    // "[Profiling] " + line on standard error, in one write.
    static void emitProfileLog(std::string_view line);
};

}  // namespace sonwright

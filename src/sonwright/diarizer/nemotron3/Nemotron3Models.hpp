#pragma once
// The model side of the Nemotron 3 diarizer: one compiled graph, the learned silence
// embedding that fills empty speaker-cache slots and, for the split graph, the 1024 × 512
// pre-encode projection. Loads them from a folder or the model hub and runs one chunk.
//
//     auto models = Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast());
//     auto out = models.run(chunk, chunkMelLength, state, config);
//
// Monolithic graph: "chunk" [1, chunkMelFrames, 128] and "chunk_lengths" [1] (mel frames),
// "spkcache" [1, spkcacheLen, 512], "fifo" [1, fifoLen, 512] with "spkcache_lengths" and
// "fifo_lengths" [1] -> "speaker_preds" [1, packedFrames, 8], "speaker_preds_10ms"
// [1, packedFrames × 8, 8] and "chunk_pre_encode_embs" [1, chunkEncFrames, 512].
// Split graph: "packed" [1, packedFrames, 512], "attn_bias" [1, 1, 1, packedFrames] and
// "output_mask" [1, packedFrames, 1] -> the two prediction outputs; the host computes the
// chunk's embeddings (its mel frames, 8 at a time side by side, times the projection).
// Prediction rows are packed by validity: cache rows, FIFO rows, the chunk's rows, padding.
//
// A value: copies share the model, the input arrays, the output backings and the prediction
// options, so one call at a time across all copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
struct MLPredictionOptions;
}  // namespace coreml

namespace sonwright {

class ANEMemoryOptimizer;
struct Nemotron3StreamingState;

class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // packedFrames rows of numSpeakers
        std::vector<float> highResPredictions;  // upsampleFactor rows per packed row
        std::vector<float> chunkEmbeddings;     // chunkEncFrames rows of preEncoderDims
        // Valid encoder frames of the chunk: its valid mel frames / subsamplingFactor, rounded up.
        std::int64_t chunkLength = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Builds the input arrays, the output backings (typed as the model declares each output,
    // 16-bit float when it declares none) and the prediction options. Throws Nemotron3Error
    // invalidState when config.validate() does or the silence embedding or projection has the
    // wrong size, DiarizerError memoryAllocationFailed when an array cannot be made.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // From `directory` holding the bundle modelFileName (or, in its place, the package of the
    // same stem, compiled on the way) and the asset files. Throws Nemotron3Error
    // modelLoadFailed for a missing bundle or asset, the runtime's errors unchanged.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    // Fetches what is missing of the graph and its assets into `cacheDirectory` (default:
    // $XDG_DATA_HOME/Sonwright/Models) / "nemotron-3-diarization", after discarding a cache
    // of an earlier weights release, then loads. Throws Nemotron3Error modelLoadFailed,
    // before any request, for a modelFileName that is not a plain file name; download errors
    // and the errors of load() otherwise.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                               coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                               const DownloadProgressHandler& progressHandler = {});
    // Removes `repositoryFolder` unless its weights marker names the current release.
    static void discardStaleCache(const std::filesystem::path& repositoryFolder);

    // One chunk: `chunk` holds chunkMelFrames × melFeatures values, `chunkLength` of its mel
    // frames are valid. Throws Nemotron3Error invalidState for a shorter chunk or a length
    // outside 0 … chunkMelFrames, inferenceFailed when the embeddings output is missing; the
    // model's own errors pass through. run() is the monolithic graph, runSplit() the split one
    // (invalidState on a configuration without its arrays).
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config) const;
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config) const;

    // The split graph's host projection: `frames` rows of 1024 mel values (eight mel frames of
    // 128 bands side by side) times the 1024 × `dims` row-major `projection`, into `out`
    // (frames × dims). One single-precision matrix product on the calling thread.
    static void projectChunk(std::span<const float> chunk, std::span<const float> projection, std::int64_t frames,
                             std::int64_t dims, std::span<float> out);

    // The array's values in row-major order of its shape, without the gaps its strides leave
    // between rows.
    static std::vector<float> floats(const coreml::MLMultiArray& array);
    // A backing of `shape` with the declared type, or 16-bit float without one.
    static std::shared_ptr<coreml::MLMultiArray> outputBacking(std::optional<coreml::MLMultiArrayDataType> declaredType,
                                                               const coreml::MLMultiArray::Shape& shape);
    // The same for the output `name` of `model`, as its description declares it.
    static std::shared_ptr<coreml::MLMultiArray> outputBacking(const coreml::MLModel& model, const std::string& name,
                                                               const coreml::MLMultiArray::Shape& shape);

    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const { return preEncodeProjection_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    struct Arrays;

    void checkChunk(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3Config& config) const;
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs) const;
    // Predicts and reads the outputs back, timing both into `output`.
    void predictAndRead(const coreml::MLFeatureProvider& inputs, bool withEmbeddings, Output& output) const;
    std::vector<float> readOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                  const std::shared_ptr<coreml::MLMultiArray>& backing) const;

    std::shared_ptr<coreml::MLModel> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<Arrays> arrays_;
};

}  // namespace sonwright

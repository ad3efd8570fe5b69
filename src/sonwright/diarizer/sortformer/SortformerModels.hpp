#pragma once
// The model side of the streaming Sortformer diarizer: one compiled model that takes a chunk of
// mel features with the speaker cache and FIFO of earlier embeddings and returns speaker
// probabilities and the chunk's pre-encoder embeddings. Loads it from a local path or the model
// hub, reads the export geometry from its metadata and runs one step.
//
//     auto models = SortformerModels::load(SortformerConfig::defaultConfig(), "Sortformer_v2.1.mlpackage");
//     auto out = models.runMainModel(chunk, chunkLength, spkcache, cacheLength, fifo, fifoLength, config);
//
// Model interface (shapes from the configuration):
//   "chunk" [1, chunkMelFrames, melFeatures] float32 and "chunk_lengths" [1] int32 (mel frames),
//   "spkcache" [1, spkcacheLen, preEncoderDims], "fifo" [1, fifoLen, preEncoderDims] float32,
//   "spkcache_lengths", "fifo_lengths" [1] int32 (encoder frames)
//   -> "speaker_preds_out" | "speaker_preds": numSpeakers probabilities per encoder frame, for
//      the cache, FIFO and chunk frames in that order;
//      "chunk_pre_encoder_embs_out" | "chunk_pre_encoder_embs": preEncoderDims per chunk frame;
//      "chunk_pre_encoder_lengths_out" | "chunk_pre_encoder_lengths": valid chunk frames.
//
// A value: copies share the model and the six input arrays, which every step overwrites, so
// two steps must never run at once on values that share them (the diarizer holds its lock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace platform {
class SystemProbe;
}

namespace sonwright {

class ANEMemoryOptimizer;

class SortformerModels {
public:
    // The chunk geometry the model was exported with, from its metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;

        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        // Every scalar of the predictions output, numSpeakers per encoder frame.
        std::vector<float> predictions;
        // Every scalar of the embeddings output, preEncoderDims per chunk frame.
        std::vector<float> chunkEmbeddings;
        // Valid embedding frames of the chunk, as the model reports them.
        std::int64_t chunkLength = 0;
    };

    // Makes the six zero-filled, 64-byte aligned input arrays. Throws SortformerError
    // configurationError when config.validate() does, DiarizerError memoryAllocationFailed when
    // an array cannot be allocated.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    // Seconds from the start of the load to the loaded model.
    double compilationDuration() const { return compilationDuration_; }

    // Compiles the package (a compiled bundle is taken as it is) and loads it with
    // `computeUnits`, or recommendedComputeUnits(config). Runtime errors pass through unchanged.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Downloads when needed and loads the configuration's bundle from the "sortformer"
    // repository into `cacheDirectory` (default: $XDG_DATA_HOME/Sonwright/Models). Throws
    // SortformerError modelLoadFailed for a configuration without a model variant (before any
    // request) or when the hub returns no model; hub and runtime errors pass through unchanged.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});

    // cpuOnly, with a warning, for the fp16 high-context variants on a machine with less than
    // 8 GiB of memory (as `probe` reads it); all otherwise.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                          const platform::SystemProbe& probe);
    // Low-precision accumulation allowed; cpuAndNeuralEngine when "CI" is set, else all.
    static coreml::MLModelConfiguration defaultConfiguration();

    // The five geometry keys of the model's metadata ("chunk_len", "chunk_left_context",
    // "chunk_right_context", "fifo_len", "spkcache_len"); absent when one is missing or is not
    // a decimal integer.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One step: copies the three sequences into their input arrays (cut to the array, the rest
    // zeroed), writes the three lengths, runs the model and reads its outputs. `config` is not
    // consulted. Throws SortformerError inferenceFailed when an output is missing; the model's
    // own errors pass through unchanged.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    // Whether a 16-bit "chunk_pre_encoder_embs_out" is accepted and widened (true on this
    // platform; tests turn it off to stand for an older one). Shared by copies.
    void setAcceptsFloat16Embeddings(bool accepts);

private:
    struct Inputs;

    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<Inputs> inputs_;
};

}  // namespace sonwright

#pragma once
// The offline Sortformer model: one window of 3,072 mel frames, band-major ("mel"
// [1, 128, 3072] float32, "mel_length" [1] int32 valid frames) in, "speaker_preds" out
// (384 output frames x 4 slots, frame-major). Loads the bundle from a path or the model hub and
// runs a window, writing the time-major mel of the caller straight into its aligned input.
//
// A value: copies share the model and the two input arrays, which every window overwrites, so
// two windows must never run at once on values that share them (the diarizer holds its lock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class ANEMemoryOptimizer;

class OfflineSortformerModels {
public:
    // Makes the two zero-filled aligned input arrays; an allocation failure throws
    // DiarizerError memoryAllocationFailed.
    OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<coreml::MLModel> main,
                            double compilationDuration);

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }

    // A compiled bundle loads as it is, a package is compiled first. Runtime errors pass through.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        coreml::MLComputeUnits computeUnits);
    // The bundle of config.precision from the "sortformer" repository, in `cacheDirectory`
    // (default: $XDG_DATA_HOME/Sonwright/Models). Throws SortformerError modelLoadFailed when the
    // hub gives no model; hub and runtime errors pass through unchanged.
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       coreml::MLComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {});

    // Runs one window: the first min(3072, validMelFrames) frames of `melTimeMajor` (128 values
    // per frame; a shorter array limits the count, a negative count is 0), the rest zero.
    // Returns every scalar of "speaker_preds"; throws SortformerError inferenceFailed when that
    // output is missing or not 32-bit float, and the model's errors unchanged.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> melArray_;
    std::shared_ptr<coreml::MLMultiArray> melLengthArray_;
};

}  // namespace sonwright

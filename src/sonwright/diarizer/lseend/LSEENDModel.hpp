#pragma once
// One compiled LS-EEND diarization network: loaded from a bundle (found in the model cache
// or fetched from the hub by training variant and step size), its geometry read from the
// bundle's own configuration, and run one chunk at a time.
//
//     auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
//                                                   ModelNames::LSEEND::StepSize::step100ms);
//     LSEENDInput input(model->metadata());
//     input.loadInputs(features, mask);
//     auto probabilities = model->predict(input);  // (chunkSize − warm-up) × maxSpeakers
//
// A model is immutable once loaded and serves any number of streams; predictions are
// serialised by the model's own lock, so several streams may share it from several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/ModelNames.hpp"

namespace sonwright {

class LSEENDInput;

class LSEENDModel {
public:
    // Loads the compiled bundle at `modelURL`. Throws the runtime's MLModelError when it does
    // not load; LSEENDError initializationFailed "No `config` found in model metadata" when
    // its creator-defined metadata has no "config" text, or naming the field and value of a
    // geometry LSEENDMetadata::validate() refuses; the JSON library's errors when the text
    // does not decode.
    LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);
    // The same over a model already loaded (or an in-process one).
    explicit LSEENDModel(std::shared_ptr<coreml::MLModel> model);

    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // The bundle of `variant` at `stepSize` from `cacheDirectory` (default: the library's
    // models folder, $XDG_DATA_HOME/Sonwright/Models), fetched from the hub first when it is
    // not there whole (missing, without its coremldata.bin, or with a partial file left by an
    // interrupted download). Throws the download errors, file-system errors, the errors of
    // the constructor, and LSEENDError initializationFailed ("HF download completed but
    // mlmodelc missing at …") when the download leaves no whole bundle at the expected place.
    // Blocks.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    // Runs the network on `input`, rewriting its state in place, and returns the speaker
    // probabilities of frames warmupFrames … chunkSize − 1, frame-major (maxSpeakers values
    // per frame); empty when no frame remains. Throws the runtime's prediction errors (the
    // state is then as the runtime left it) and LSEENDError inferenceFailed when the
    // probability array's innermost stride is not 1.
    std::vector<float> predict(LSEENDInput& input) const;
    // The same, appending to `probabilities` (no allocation once it has room).
    void predict(LSEENDInput& input, std::vector<float>& probabilities) const;

    // Appends rows warmupFrames … chunkSize − 1 of `probs` (shape [1, chunkSize, ≥ maxSpeakers]),
    // the first maxSpeakers values of each, to `destination`, through the array's row stride.
    // Throws LSEENDError inferenceFailed when the innermost stride is not 1 ("Probs innermost
    // stride must be 1. CoreML model produced strides: [a, b, c].") or the array is not of
    // that shape.
    static void readProbabilities(const coreml::MLMultiArray& probs, std::int64_t warmupFrames, std::int64_t chunkSize,
                                  std::int64_t maxSpeakers, std::vector<float>& destination);

private:
    std::shared_ptr<coreml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonwright

#pragma once
// Owns what the Supertonic-3 family loads from disk: makes sure the repository is cached,
// reads its "tts.json", loads the text encoder, duration predictor and vocoder with the
// caller's compute units, and hands out the vector estimator for a latent length: the
// dynamic one as loaded, or the fixed-length Neural Engine bucket (128, 256, 512 frames)
// that fits, loaded on first need.
//
//     auto store = std::make_shared<Supertonic3ModelStore>(std::nullopt, MLComputeUnits::all,
//                                                          Supertonic3VectorEstimator::defaultEstimator);
//     store->loadIfNeeded();
//     auto [estimator, padded] = store->vectorEstimator(29);  // the 128-frame bucket
//
// Thread-safe: one lock serialises loading, bucket loading and hand-out. Models are shared
// and stay usable by whoever holds them after unload().

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

namespace coreml {
class MLModel;
struct MLModelConfiguration;
}  // namespace coreml

namespace sonwright {

class Supertonic3ModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    struct Estimator {
        Model model;
        int paddedLength = 0;
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Ensures the repository (Supertonic3ResourceDownloader), reads "tts.json" (a bad file
    // logs a warning and keeps the current values) and loads the models. Returns at once
    // once the text encoder is loaded. Throws downloadFailed, modelFileNotFound,
    // corruptedModel.
    void loadIfNeeded();

    // The loaded model; notInitialized before loading or after unload().
    Model textEncoder() const;
    Model durationPredictor() const;
    Model vocoder() const;

    // The estimator for a latent of `latentLength` frames and the length to pad it to:
    // the length itself for the dynamic variants, the smallest bucket that holds it for the
    // bucketed one. Throws inferenceFailed past the largest bucket, notInitialized before
    // loading, and the bucket's load errors (nothing is kept then).
    Estimator vectorEstimator(int latentLength);

    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;

    // Drops every model; the repository folder and configuration stay known.
    void unload();

    Supertonic3Config config() const;

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    const coreml::MLModelConfiguration& configuration) const;
    coreml::MLComputeUnits estimatorComputeUnits() const;

    AppLogger logger_{"Supertonic3ModelStore"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_;
    Model durationPredictorModel_;
    Model vocoderModel_;
    Model vectorEstimatorModel_;
    std::map<int, Model> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults;
};

}  // namespace sonwright

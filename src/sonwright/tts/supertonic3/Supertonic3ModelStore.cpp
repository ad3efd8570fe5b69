/*
 * Finds the model repository on disk, loads its configuration and models, and hands the models out
 * as shared pointers. loadIfNeeded has to run first: it sets the folder, the configuration and the
 * model members that the accessors then read under the same mutex. A bucketed vector estimator is
 * the exception, being loaded by vectorEstimator when a latent length first calls for it and then
 * cached by bucket size. unload empties the model members but keeps the folder and the
 * configuration.
 */
#include "sonwright/tts/supertonic3/Supertonic3ModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ResourceDownloader.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Names = ModelNames::Supertonic3;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

// A caller's cpuOnly wins over everything. Otherwise the estimator variant decides: with
// computeUnits_ set to all, the dynamic one runs on CPU and GPU and the bucketed one on CPU and
// Neural Engine, while fp16Dynamic keeps the caller's choice.
MLComputeUnits Supertonic3ModelStore::estimatorComputeUnits() const {
    if (computeUnits_ == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    switch (veOption_.kind) {
        case Supertonic3VectorEstimator::Kind::dynamic: return MLComputeUnits::cpuAndGPU;
        case Supertonic3VectorEstimator::Kind::aneBucketed: return MLComputeUnits::cpuAndNeuralEngine;
        case Supertonic3VectorEstimator::Kind::fp16Dynamic: break;
    }
    return computeUnits_;
}

void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
    const auto folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    // Remembered before the models load, since unicodeIndexerURL() and later bucket loads build
    // their paths from it.
    repoDirectory_ = folder;

    const auto configFile = folder / Names::configFile;
    if (fs::exists(configFile)) {
        // The configuration file is optional. If reading or decoding throws, the assignment to
        // config_ never happens, so it keeps its earlier value, which on a first load is
        // Supertonic3Config::defaults.
        try {
            std::ifstream in(configFile, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open " + configFile.string());
            std::ostringstream text;
            text << in.rdbuf();
            config_ = Supertonic3Config::decode(text.str());
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    textEncoderModel_ = loadModel(folder, std::string(Names::textEncoderFile), configuration);
    durationPredictorModel_ = loadModel(folder, std::string(Names::durationPredictorFile), configuration);
    vocoderModel_ = loadModel(folder, std::string(Names::vocoderFile), configuration);
    // A bucketed estimator cannot be chosen yet, because the bucket depends on the latent length
    // of the text being spoken. The other variants take any length and are loaded here, with
    // compute units of their own.
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        coreml::MLModelConfiguration estimatorConfiguration;
        estimatorConfiguration.computeUnits = estimatorComputeUnits();
        // Only the dynamic variant has its quantization in the file name; fp16Dynamic uses the
        // name without arguments.
        const auto file = veOption_.kind == Supertonic3VectorEstimator::Kind::dynamic
                              ? Names::vectorEstimatorFile(rawValue(veOption_.quantization))
                              : Names::vectorEstimatorFile();
        vectorEstimatorModel_ = loadModel(folder, file, estimatorConfiguration);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

// Takes no lock: both callers already hold mutex_, which is not recursive, so locking here would
// deadlock. Nothing is stored either; the caller decides where the model is kept.
Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                              const coreml::MLModelConfiguration& configuration) const {
    auto model = ModelSetLoader::loadBundle<Supertonic3Error>(
        repoDir, fileName, configuration,
        [](const fs::path& bundle, const coreml::MLModelConfiguration& options) {
            return coreml::MLModel::load(bundle, options);
        });
    logger_.info("Loaded " + fileName);
    return model;
}

// The pointer is copied while the lock is held, so unload() cannot reset the member halfway
// through the copy. The two accessors below work the same way.
Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
    return textEncoderModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
    return durationPredictorModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    if (!vocoderModel_) throw Supertonic3Error::notInitialized();
    return vocoderModel_;
}

// The lock is held through a bucket's load as well, so two threads that need the same new bucket
// load it once, and the second finds it in the map.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(int latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
        // The padded length equals the requested one, which tells the caller that no padding is
        // needed.
        return {vectorEstimatorModel_, latentLength};
    }
    int bucket = 0;
    // Takes the first bucket that is long enough, which is the smallest only while aneBuckets is
    // in ascending order. With 128, 256 and 512 frames, a length of 29 gives 128, 300 gives 512,
    // and 600 leaves bucket at 0, the mark for no fit.
    for (const int candidate : Names::aneBuckets) {
        if (candidate >= latentLength) {
            bucket = candidate;
            break;
        }
    }
    if (bucket == 0) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(Names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
    // unload() keeps the folder, so a bucket requested after it is loaded from disk again.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = estimatorComputeUnits();
    auto model =
        loadModel(*repoDirectory_, Names::vectorEstimatorFile(rawValue(veOption_.quantization), bucket), configuration);
    // Reached only when the load succeeded, so a failed bucket leaves no entry and the next
    // request tries again. The map takes a copy of the pointer, which leaves the local one free to
    // be moved into the result.
    bucketModels_.emplace(bucket, model);
    return {std::move(model), bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Relies on the lock inside repoDir(); taking mutex_ here too would deadlock.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / Names::unicodeIndexerFile; }

// Resetting the text encoder also reopens loadIfNeeded(), which uses that pointer as its sign that
// loading is done.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace sonwright

/*
 * Finds the model files, loads them once and hands out shared pointers to them. loadIfNeeded()
 * comes first: it records the folder that vocoder() later loads from and fills what the other
 * getters return. One mutex guards all of this state and is held through downloads and loads, so a
 * getter called meanwhile waits. Since callers get shared pointers or copies, a synthesis in
 * progress keeps its models alive across unload().
 */
#include "sonwright/tts/quortts/QuorTtsModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsResourceDownloader.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using Names = ModelNames::QuorTts;

QuorTtsModelStore::QuorTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                     std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), computeUnitsOverride_(computeUnitsOverride), variant_(std::move(variant)) {}

void QuorTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
    const fs::path folder = QuorTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    // Recorded before any model loads, since vocoder() depends on the folder alone and not on the
    // encoder or decoder.
    repoDirectory_ = folder;
    logger_.info("Loading QuorTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    // The clock starts after ensureModels(), so the logged time covers loading and not the
    // download.
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    // An override wins over the variant: "ane" with an override of CPU and GPU runs on CPU and
    // GPU.
    configuration.computeUnits = computeUnitsOverride_.value_or(
        variant_ == Names::aneVariant ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::cpuAndGPU);
    textEncoderModel_ = loadModel(folder, Names::textEncoderFile(variant_), configuration);
    fmDecoderModel_ = loadModel(folder, Names::fmDecoderFile(variant_), configuration);
    loadedTokenizer_.emplace(folder / Names::tokensFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info(std::string("QuorTTS models loaded in ") + elapsed + "s");
}

// Loads under the lock, so two requests for the same bucket load it once and the second finds it
// in the map. A load that throws adds nothing, and the next call tries again.
QuorTtsModelStore::Model QuorTtsModelStore::vocoder(std::int64_t bucket) {
    std::lock_guard lock(mutex_);
    if (const auto cached = vocoderModels_.find(bucket); cached != vocoderModels_.end()) return cached->second;
    if (!repoDirectory_) throw QuorTtsError::notInitialized();
    // Any bucket other than 282 gets the 555 file, so a new bucket size needs its own case here as
    // well as an entry in the synthesizer's bucket list.
    const std::string file(bucket == 282 ? Names::vocoder282File : Names::vocoder555File);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnitsOverride_.value_or(coreml::MLComputeUnits::cpuAndGPU);
    auto model = loadModel(*repoDirectory_, file, configuration);
    vocoderModels_.emplace(bucket, model);
    return model;
}

// Called with mutex_ already held. It must not lock, because std::mutex is not recursive.
QuorTtsModelStore::Model QuorTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                      const coreml::MLModelConfiguration& configuration) const {
    auto model = ModelSetLoader::loadBundle<QuorTtsError>(
        repoDir, fileName, configuration,
        [](const fs::path& bundle, const coreml::MLModelConfiguration& options) {
            return coreml::MLModel::load(bundle, options);
        });
    logger_.info("Loaded " + fileName);
    return model;
}

QuorTtsModelStore::Model QuorTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw QuorTtsError::notInitialized();
    return textEncoderModel_;
}

QuorTtsModelStore::Model QuorTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw QuorTtsError::notInitialized();
    return fmDecoderModel_;
}

QuorTtsTokenizer QuorTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw QuorTtsError::notInitialized();
    // Returns a copy, made under the lock, so the caller's tokenizer outlives unload().
    return *loadedTokenizer_;
}

// repoDirectory_ stays set, so vocoder() can still load from it after this.
void QuorTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

std::optional<fs::path> QuorTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace sonwright

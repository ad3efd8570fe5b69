/*
 * Loads the CoreML models of the synthesis chain and hands them out as shared pointers.
 * loadIfNeeded() has to run first: it records the repository folder and fills the map of default
 * stages, which the accessors then read by file name. bertModel() and samplerModel() meet in
 * bucketModel(), which serves short inputs from that map and longer ones from a map per model
 * kind, keyed by bucket size. One non-recursive mutex guards the maps and the folder, so load(),
 * which runs under it, must not call an accessor that locks.
 */
#include "sonwright/tts/styletts2/StyleTTS2ModelStore.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Names = ModelNames::StyleTTS2;

namespace {

struct Stage {
    std::string_view file;
    MLComputeUnits units;
};

// The default stages in loading order, each with the processors it runs best on.
constexpr std::array<Stage, 8> defaultStages = {{
    {Names::textEncoderFile, MLComputeUnits::cpuOnly},
    {Names::bertFile, MLComputeUnits::all},
    {Names::refEncoderFile, MLComputeUnits::cpuAndGPU},
    {Names::fusedDiffusionSamplerFile, MLComputeUnits::all},
    {Names::durationPredictorFile, MLComputeUnits::cpuOnly},
    {Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
    {Names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
    {Names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
}};

// Bucket 128 with `bert` set gives the BERT base name followed by "_t128.mlmodelc".
std::string bucketFile(int bucket, bool bert) {
    return std::string(bert ? Names::bert : Names::fusedDiffusionSampler) + "_t" + std::to_string(bucket) +
           ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits, Loader loader)
    : directory_(std::move(directory)), computeUnits_(computeUnits), loader_(std::move(loader)) {
    // Calling an empty std::function throws std::bad_function_call, so the default is put in once
    // here and load() can pass loader_ on unchecked.
    if (!loader_) {
        loader_ = [](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
            return coreml::MLModel::load(bundle, configuration);
        };
    }
}

// Takes no lock, because load() calls it with the mutex already held and computeUnits_ keeps its
// constructor value. Of the caller's choices only cpuOnly has an effect: with cpuAndGPU the text
// encoder still gets cpuOnly from the table.
MLComputeUnits StyleTTS2ModelStore::stageComputeUnits(const std::string& fileName) const {
    if (computeUnits_ == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    for (const auto& stage : defaultStages) {
        if (stage.file == fileName) return stage.units;
    }
    // Bucket bundles are not in the table and end up here.
    return MLComputeUnits::all;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::load(const fs::path& repo, const std::string& fileName) const {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = stageComputeUnits(fileName);
    auto model = ModelSetLoader::loadBundle<StyleTTS2Error>(repo, fileName, configuration, loader_);
    logger_.info("Loaded " + fileName);
    return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // Every stage, not only the first: a load cut short by a failure is not "loaded".
    if (defaultModels_.size() == defaultStages.size()) return;
    // The mutex stays held through download and loading, so a second caller waits and then finds
    // the map full. The accessors and repoDir() wait as well.
    const auto repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    // Recorded before the first stage loads, so repoDir() and the bucket models work even if a
    // stage fails afterwards.
    repoDirectory_ = repo;
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    for (const auto& stage : defaultStages) {
        const std::string file(stage.file);
        // An assignment evaluates its right side first, so a load that throws adds no null entry
        // for the size check above to count. If the third stage fails, two entries remain, and the
        // next call loads all eight again over them.
        defaultModels_[file] = load(repo, file);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::stage(std::string_view file) const {
    std::lock_guard lock(mutex_);
    const auto found = defaultModels_.find(std::string(file));
    if (found == defaultModels_.end()) throw StyleTTS2Error::notInitialized();
    return found->second;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textEncoder() const { return stage(Names::textEncoderFile); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bert() const { return stage(Names::bertFile); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::refEncoder() const { return stage(Names::refEncoderFile); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedDiffusionSampler() const {
    return stage(Names::fusedDiffusionSamplerFile);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::durationPredictor() const {
    return stage(Names::durationPredictorFile);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedF0nHarSource() const {
    return stage(Names::fusedF0nHarSourceFile);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderPre() const { return stage(Names::decoderPreFile); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderUpsample() const { return stage(Names::decoderUpsampleFile); }

int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    // Returns the first size that fits, which is the smallest only while the list is ascending: 64
    // gives 64, 100 skips 64 and gives 128, and 257 falls through to the error.
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(int tokenCount, bool bert) {
    // Must come before the lock, since both accessors lock the same mutex in stage() and would
    // deadlock under it. 57 tokens still use the default model; 58 go to the 64-token bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return bert ? this->bert() : fusedDiffusionSampler();
    const int bucket = resolveBucket(tokenCount);
    std::lock_guard lock(mutex_);
    auto& models = bert ? bucketBertModels_ : bucketSamplerModels_;
    if (const auto found = models.find(bucket); found != models.end()) return found->second;
    // Checks the folder rather than the default models, so a bucket can be loaded again after
    // unload().
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
    auto model = load(*repoDirectory_, bucketFile(bucket, bert));
    // Stored only once fetch and load have both succeeded, so a failed request leaves no entry and
    // the next one tries again.
    models.emplace(bucket, model);
    return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(int tokenCount) { return bucketModel(tokenCount, true); }

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(int tokenCount) { return bucketModel(tokenCount, false); }

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    defaultModels_.clear();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonwright

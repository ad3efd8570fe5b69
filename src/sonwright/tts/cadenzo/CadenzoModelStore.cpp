/*
 * Makes sure a variant's model repository is on disk and hands out its models as shared pointers.
 * Loading the encoder also records the repository folder, which the synthesizer lookup needs
 * before it can load a bucket. Loaded models are kept under one mutex, and each load goes through
 * the same replaceable loader function.
 */
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"

#include <exception>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

namespace sonwright {

namespace fs = std::filesystem;

// The overflow error reports maxFrames as the largest bucket, so a change to the bucket list that
// leaves the constant behind must not compile.
static_assert(ModelNames::Cadenzo::frameBuckets.back() == CadenzoConstants::maxFrames);

namespace {

const AppLogger& downloaderLogger() {
    static const AppLogger instance("CadenzoResourceDownloader");
    return instance;
}

Repo repository(CadenzoVariant variant) {
    return variant == CadenzoVariant::nano ? Repo::cadenzoNano : Repo::cadenzoMicro;
}

}  // namespace

fs::path CadenzoResourceDownloader::ensureModels(CadenzoVariant variant, const std::optional<fs::path>& directory,
                                                 const DownloadProgressHandler& progressHandler) {
    // A caller's directory is used as the root; the variant's own folder is still appended below
    // it.
    const auto root = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const auto repo = repository(variant);
    const auto folder = root / folderName(repo);
    const bool complete = TtsRepositoryFiles::allPresent(folder, ModelNames::Cadenzo::requiredModels());
    const std::string raw(rawValue(variant));
    if (complete) {
        downloaderLogger().info("Cadenzo " + raw + " models found in cache at " + folder.string());
        return folder;
    }
    downloaderLogger().info("Downloading Cadenzo " + raw + " CoreML models from HuggingFace…");
    try {
        // Only this call is wrapped, so hub failures become downloadFailed while errors from
        // finding the default root keep their type.
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
    } catch (const std::exception& error) {
        throw CadenzoError::downloadFailed(error.what());
    }
    return folder;
}

CadenzoModelStore::CadenzoModelStore(CadenzoVariant variant, std::optional<fs::path> directory,
                                     coreml::MLComputeUnits computeUnits, Loader loader)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), loader_(std::move(loader)) {
    if (!loader_) {
        loader_ = [](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
            return coreml::MLModel::load(bundle, configuration);
        };
    }
}

CadenzoModelStore::Model CadenzoModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    return ModelSetLoader::loadBundle<CadenzoError>(repoDir, fileName, configuration, loader_);
}

void CadenzoModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The encoder pointer doubles as the loaded flag, so after unload() this runs in full again.
    if (encoderModel_) return;
    const auto folder = CadenzoResourceDownloader::ensureModels(variant_, directory_);
    // Recorded before the encoder loads, so the folder stays known even if that load throws.
    repoDirectory_ = folder;
    encoderModel_ = loadModel(folder, std::string(ModelNames::Cadenzo::encoderFile));
    logger_.info("Cadenzo " + std::string(rawValue(variant_)) + " encoder loaded from " + folder.string());
}

CadenzoModelStore::Model CadenzoModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    // The caller receives its own shared pointer, which keeps the model alive past an unload().
    if (!encoderModel_) throw CadenzoError::notInitialized();
    return encoderModel_;
}

std::pair<CadenzoModelStore::Model, int> CadenzoModelStore::synthesizer(std::int64_t frames) {
    int bucket = 0;
    // Takes the first bucket that is large enough, which is the smallest only while the list is in
    // ascending order. 300 frames give 384, and exactly 2048 still fits the last one.
    for (const int candidate : ModelNames::Cadenzo::frameBuckets) {
        if (candidate >= frames) {
            bucket = candidate;
            break;
        }
    }
    // Zero means no bucket matched, as with 2049 frames. This is decided before the lock and the
    // folder check, so an overlong chunk reports durationOverflow even on a store that was not
    // loaded.
    if (bucket == 0) throw CadenzoError::durationOverflow(frames, CadenzoConstants::maxFrames);
    std::lock_guard lock(mutex_);
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
    if (!repoDirectory_) throw CadenzoError::notInitialized();
    // Loading happens with the lock held, so two callers wanting the same bucket cannot both load
    // it. A throw here skips the emplace, and the next request tries again.
    auto model = loadModel(*repoDirectory_, ModelNames::Cadenzo::synthesizerFile(bucket));
    bucketModels_.emplace(bucket, model);
    logger_.info("Cadenzo " + std::string(rawValue(variant_)) + " synthesizer bucket f" + std::to_string(bucket) +
                 " loaded");
    return {std::move(model), bucket};
}

void CadenzoModelStore::unload() {
    std::lock_guard lock(mutex_);
    encoderModel_.reset();
    // Drops only the store's references; repoDirectory_ is left set.
    bucketModels_.clear();
}

}  // namespace sonwright

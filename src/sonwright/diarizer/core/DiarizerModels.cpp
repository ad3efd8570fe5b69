/*
 * Gets the diarizer's two models and returns them in one record with the seconds it took.
 * downloadIfNeeded and the folder form of load are thin fronts for download, which turns the
 * caller's folder into a models root, lets ModelHub fetch and load the bundles, and picks both out
 * of the returned map by file name. The two-path form of load goes straight to the Core ML
 * runtime. Apart from the logger, no state is kept here between calls.
 */
#include "sonwright/diarizer/core/DiarizerModels.hpp"

#include <chrono>
#include <vector>

#include "coreml/MLModel.hpp"
#include "platform/Environment.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

// Built on first use and then shared; C++ makes the initialisation of a function-local static
// thread-safe, so concurrent first calls are fine.
const AppLogger& diarizerModelsLogger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

// The parent of the repository folder the caller named. "y/z/" counts as "y/z", and a bare
// relative name lies in the working folder.
fs::path modelsRoot(const fs::path& folder) {
    // A path with a trailing slash has an empty filename, and one parent_path() strips just the
    // slash: "y/z/" gives "y/z", and the second call gives "y". For a bare "z" the parent is
    // empty, which the next line turns into ".".
    const auto parent = folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool isRequiredName(const std::string& path) {
    for (const auto& name : DiarizerModels::requiredModelNames()) {
        // The "/" in front of the name makes the suffix match a whole path component:
        // "x/wespeaker_v2.mlmodelc" counts, "my_wespeaker_v2.mlmodelc" does not.
        if (path == name || path.ends_with("/" + name)) return true;
    }
    return false;
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = platform::Environment::get("CI").has_value()
                                     ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                     : coreml::MLComputeUnits::all;
    return configuration;
}

fs::path DiarizerModels::defaultModelsDirectory() {
    // The folder ends in the repository's own folder name, so modelsRoot() can strip that
    // component again before the hub client adds it back.
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::diarizer));
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    diarizerModelsLogger().info("Checking for diarizer models...");
    // Taken before the hub call, so that compilationDuration covers a download as well as the
    // loading.
    const auto started = Clock::now();
    const fs::path folder = to.value_or(defaultModelsDirectory());
    // Just the compute units go on to the hub client; the other fields of a caller's configuration
    // are not used on this path, unlike in the two-path load.
    const auto computeUnits = configuration.value_or(defaultConfiguration()).computeUnits;
    SystemInfo::logOnce(ModelHub::logger());

    const auto& required = requiredModelNames();
    ModelHub::Models loaded;
    try {
        loaded = ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(required.begin(), required.end()),
                                      modelsRoot(folder), computeUnits, std::nullopt, DownloadConfig::defaultConfig,
                                      progressHandler);
    } catch (const DownloadError& error) {
        // A repository without one of the two bundles is this family's own failure; every
        // other hub error reaches the caller as it is.
        if (error.kind() != DownloadError::Kind::modelNotFound || !isRequiredName(error.path())) throw;
        diarizerModelsLogger().error(std::string("Diarizer model missing from the repository: ") + error.what());
        // This error takes no detail, so the log line before it is what keeps the hub's message,
        // including for which model it was.
        throw DiarizerError::modelDownloadFailed();
    }

    DiarizerModels models;
    const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Each end() test has to come before its ->second, since an end iterator must not be
    // dereferenced. A null model counts as a missing one, so a returned record holds two usable
    // pointers.
    if (segmentation == loaded.end() || !segmentation->second || embedding == loaded.end() || !embedding->second) {
        throw DiarizerError::modelDownloadFailed();
    }
    models.segmentationModel = segmentation->second;
    models.embeddingModel = embedding->second;
    models.compilationDuration = secondsSince(started);
    return models;
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler) {
    return download(to, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler) {
    // The default folder is filled in here already, so download() receives a folder in either
    // case.
    return download(from.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
    diarizerModelsLogger().info("Loading predownloaded models");
    const auto chosen = configuration.value_or(defaultConfiguration());
    const auto started = Clock::now();
    DiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(localSegmentationModel, chosen);
    // Reached once the segmentation model has loaded. If this load throws, the local record is
    // destroyed and its reference to the first model goes with it, so the caller gets both models
    // or an exception.
    models.embeddingModel = coreml::MLModel::load(localEmbeddingModel, chosen);
    models.compilationDuration = secondsSince(started);
    return models;
}

}  // namespace sonwright

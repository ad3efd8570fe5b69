/*
 * Fetches the pair of CoreML models behind the speaker embedder and holds them as one value.
 * Downloading yields a folder path and loading turns such a path into two shared model handles, so
 * the steps can be chained or run apart. The presence check handed to the downloader and the load
 * step both take their names from ModelNames::CampPlus.
 */
#include "sonwright/speaker/CampPlusModels.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/FamilyModelLoader.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CampPlusModels");
    return instance;
}

constexpr std::array<std::string_view, 2> requiredFiles{ModelNames::CampPlus::preprocessorFile,
                                                        ModelNames::CampPlus::modelFile};

}  // namespace

CampPlusModels::CampPlusModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> model)
    : preprocessor_(std::move(preprocessor)), model_(std::move(model)) {
    // The members are tested rather than the parameters, because the initializer list has already
    // moved the parameters out and left them null.
    if (!preprocessor_ || !model_) throw std::invalid_argument("CampPlusModels needs a preprocessor and a model");
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const ModelSetLoader loader{
        .repo = Repo::campPlus, .root = modelsRootDirectory(), .family = "CAM++", .logger = logger()};
    // modelsExist goes along as the completeness test, so the downloader judges a folder by the
    // same two names that callers can check themselves.
    return loader.download(force, modelsExist, progressHandler);
}

CampPlusModels CampPlusModels::load(const std::filesystem::path& folder) {
    const coreml::MLModelConfiguration preprocessorConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration modelConfiguration{.computeUnits = coreml::MLComputeUnits::cpuAndGPU};
    auto preprocessor =
        FamilyModelLoader::loadModel("CAM++", ModelNames::CampPlus::preprocessor, folder, preprocessorConfiguration);
    // Runs after the preprocessor has loaded, so a failure there throws before any time is spent
    // on the network.
    auto model = FamilyModelLoader::loadModel("CAM++", ModelNames::CampPlus::model, folder, modelConfiguration);
    logger().info("Loaded CAM++ speaker-embedding models");
    return CampPlusModels(std::move(preprocessor), std::move(model));
}

bool CampPlusModels::modelsExist(const std::filesystem::path& folder) {
    return ModelSetLoader::holdsAll(folder, requiredFiles);
}

std::filesystem::path CampPlusModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

}  // namespace sonwright

/*
 * Ties the two detector models to the shared download and loading helpers. downloadAndLoad passes
 * the folder that download returns to load, and load builds the value through the checking
 * constructor. download hands modelsExist to the set loader as its presence test, so a folder
 * counts as complete by the same file list wherever it is asked about.
 */
#include "sonwright/vad/fsmn/FsmnVadModels.hpp"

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
    // Built on the first call, which C++ makes safe across threads, so it does not depend on the
    // order in which static objects are initialized.
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

// load goes by the names preprocessor and scorer instead, so both pairs must keep meaning the same
// two models.
constexpr std::array<std::string_view, 2> requiredFiles{ModelNames::FsmnVad::preprocessorFile,
                                                        ModelNames::FsmnVad::scorerFile};

}  // namespace

FsmnVadModels::FsmnVadModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> scorer)
    : preprocessor_(std::move(preprocessor)), scorer_(std::move(scorer)) {
    // Tests the members, not the parameters: those were moved from above and are null by now.
    if (!preprocessor_ || !scorer_) throw std::invalid_argument("FsmnVadModels needs a preprocessor and a scorer");
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const ModelSetLoader loader{
        .repo = Repo::fsmnVad, .root = modelsRootDirectory(), .family = "FSMN-VAD", .logger = logger()};
    return loader.download(force, modelsExist, progressHandler);
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
    const coreml::MLModelConfiguration preprocessorConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration scorerConfiguration{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine};
    auto preprocessor =
        FamilyModelLoader::loadModel("FSMN-VAD", ModelNames::FsmnVad::preprocessor, folder, preprocessorConfiguration);
    // If this throws, the preprocessor is released on the way out and the caller gets no
    // half-filled value.
    auto scorer = FamilyModelLoader::loadModel("FSMN-VAD", ModelNames::FsmnVad::scorer, folder, scorerConfiguration);
    logger().info("Loaded FSMN-VAD models");
    return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
    return ModelSetLoader::holdsAll(folder, requiredFiles);
}

std::filesystem::path FsmnVadModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

}  // namespace sonwright

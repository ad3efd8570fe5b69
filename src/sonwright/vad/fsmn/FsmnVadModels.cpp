#include "sonwright/vad/fsmn/FsmnVadModels.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelFolder.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

constexpr std::array<std::string_view, 2> requiredFiles{ModelNames::FsmnVad::preprocessorFile,
                                                        ModelNames::FsmnVad::scorerFile};

}  // namespace

FsmnVadModels::FsmnVadModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> scorer)
    : preprocessor_(std::move(preprocessor)), scorer_(std::move(scorer)) {
    if (!preprocessor_ || !scorer_) throw std::invalid_argument("FsmnVadModels needs a preprocessor and a scorer");
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    return ModelFolder::download(Repo::fsmnVad, modelsRootDirectory(), requiredFiles, force, "FSMN-VAD", logger(),
                                 progressHandler);
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
    const coreml::MLModelConfiguration preprocessorConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration scorerConfiguration{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine};
    auto preprocessor = loadModel(ModelNames::FsmnVad::preprocessor, folder, preprocessorConfiguration);
    auto scorer = loadModel(ModelNames::FsmnVad::scorer, folder, scorerConfiguration);
    logger().info("Loaded FSMN-VAD models");
    return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) { return ModelFolder::holdsAll(folder, requiredFiles); }

std::filesystem::path FsmnVadModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::shared_ptr<coreml::MLModel> FsmnVadModels::loadModel(std::string_view name, const std::filesystem::path& folder,
                                                          const coreml::MLModelConfiguration& configuration) {
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
    return model;
}

}  // namespace sonwright

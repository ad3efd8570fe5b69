#include "sonwright/asr/paraformer/ParaformerModels.hpp"

#include <system_error>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/FamilyModelLoader.hpp"
#include "sonwright/asr/shared/FamilyVocabulary.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

using Names = ModelNames::ParaformerZh;

const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::encoderInt8 : Names::encoder;
}
std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::decoderInt8 : Names::decoder;
}

}  // namespace

std::filesystem::path ParaformerModels::repositoryDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / folderName(Repo::paraformerLargeZh);
}

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {std::string(Names::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(Names::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(Names::vocabularyFile)};
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const auto folder = repositoryDirectory();
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, MLModelConfigurationUtils::defaultModelsDirectory(),
                                      requiredFiles(precision), std::nullopt, DownloadConfig::defaultConfig,
                                      progressHandler, [&] { return load(folder, precision); });
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
    const auto folder = repositoryDirectory();
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Paraformer models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Paraformer models from HuggingFace...");
    ModelHub::download(Repo::paraformerLargeZh, MLModelConfigurationUtils::defaultModelsDirectory(), std::nullopt, {},
                       DownloadConfig::defaultConfig, progressHandler);
    logger().info("Successfully downloaded Paraformer models");
    return folder;
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& folder, ParaformerPrecision precision) {
    const coreml::MLModelConfiguration cpuOnly{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration neuralEngine{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine};
    ParaformerModels models;
    models.preprocessor = FamilyModelLoader::loadModel("Paraformer", Names::preprocessor, folder, cpuOnly);
    models.encoder = FamilyModelLoader::loadModel("Paraformer", encoderName(precision), folder, neuralEngine);
    models.cifAlphas = FamilyModelLoader::loadModel("Paraformer", Names::cifAlphas, folder, neuralEngine);
    models.decoder = FamilyModelLoader::loadModel("Paraformer", decoderName(precision), folder, neuralEngine);
    models.vocabulary = FamilyVocabulary::load(folder);
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

}  // namespace sonwright

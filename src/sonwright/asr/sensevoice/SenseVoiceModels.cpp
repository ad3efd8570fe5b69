/*
 * Locates, fetches and loads a SenseVoice set: a preprocessor, one encoder chosen by precision,
 * and a vocabulary. The precision decides the encoder's name and, through it, which files make a
 * folder complete; it also sets the hub's variant and the encoder's compute units. Both download
 * paths build the same loader description, so they agree on repository and root. One then hands
 * load to the hub as a callback, while the other stops at the folder.
 */
#include "sonwright/asr/sensevoice/SenseVoiceModels.hpp"

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/FamilyModelLoader.hpp"
#include "sonwright/asr/shared/FamilyVocabulary.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

using Names = ModelNames::SenseVoice;

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

// Every precision lives in the one repository folder; a download fetches the precision's variant.
ModelSetLoader loader(std::optional<SenseVoiceEncoderPrecision> precision) {
    // Without a precision the variant stays empty; repositoryDirectory uses that form because it
    // only asks for the folder path.
    return {.repo = Repo::senseVoiceSmall,
            .root = MLModelConfigurationUtils::defaultModelsDirectory(),
            .family = "SenseVoice",
            .logger = senseVoiceModelsLogger(),
            .variant = precision ? std::optional<std::string>(rawValue(*precision)) : std::nullopt,
            .reportDownloaded = true};
}

}  // namespace

std::filesystem::path SenseVoiceModels::repositoryDirectory() { return loader(std::nullopt).folder(); }

std::string_view SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::fp16: return Names::encoder;
        case SenseVoiceEncoderPrecision::int8: return Names::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32: return Names::encoderFp32;
    }
    // Reached only when the enum holds a value outside its three enumerators, as a cast could
    // produce; such a value gets the fp16 name.
    return Names::encoder;
}

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    // encoderName gives a base name, so the bundle extension is added here, while the other two
    // constants are used as they stand. Only one encoder is listed: a folder holding just the int8
    // encoder can be complete for int8 and still incomplete for fp32.
    return {std::string(Names::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(Names::vocabularyFile)};
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const auto set = loader(precision);
    // The lambda borrows set and precision from this frame, so it has to run before this call
    // returns.
    return ModelHub::loadWithRecovery(set.repo, set.root, requiredFiles(precision), set.variant,
                                      DownloadConfig::defaultConfig, progressHandler,
                                      [&] { return load(set.folder(), precision); });
}

std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
    // Completeness is judged for this precision alone, so another precision's encoder in the
    // shared folder does not count.
    return loader(precision).download(
        force, [precision](const std::filesystem::path& folder) { return modelsExist(folder, precision); },
        progressHandler);
}

SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    const coreml::MLModelConfiguration preprocessorConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration encoderConfiguration{
        .computeUnits = precision == SenseVoiceEncoderPrecision::fp32 ? coreml::MLComputeUnits::all
                                                                      : coreml::MLComputeUnits::cpuAndNeuralEngine};
    // Filled in step by step, but a missing model or an unreadable vocabulary throws, so no partly
    // filled set is returned. An empty vocabulary is not an error: a file holding [] loads with
    // size 0.
    SenseVoiceModels models;
    models.preprocessor = FamilyModelLoader::loadModel("SenseVoice", Names::preprocessor, folder, preprocessorConfiguration);
    models.encoder = FamilyModelLoader::loadModel("SenseVoice", encoderName(precision), folder, encoderConfiguration);
    models.vocabulary = FamilyVocabulary::load(folder);
    senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool SenseVoiceModels::modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

}  // namespace sonwright

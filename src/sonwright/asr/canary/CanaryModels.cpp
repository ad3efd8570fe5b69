/*
 * Finds, fetches and loads the files of one Canary precision. The precision picks the encoder and
 * decoder bundles and their compute units, while the preprocessor, projection and vocabulary are
 * common to all precisions. Downloading yields the folder that loading then reads, so both steps
 * must be given the same precision.
 */
#include "sonwright/asr/canary/CanaryModels.hpp"

#include <string>

#include "sonwright/asr/shared/FamilyModelLoader.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelSetLoader.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

const AppLogger& logger() {
    // Created on first use, so it does not depend on the order in which static objects are
    // initialised.
    static const AppLogger instance("CanaryModels");
    return instance;
}

// Holds views, not copies, so the names put in it must outlive it.
struct PrecisionModelNames {
    std::string_view encoder;
    std::string_view decoder;
};

PrecisionModelNames modelNames(CanaryPrecision precision) {
    using Names = ModelNames::Canary;
    switch (precision) {
        case CanaryPrecision::int4: return {Names::encoderInt4, Names::decoderInt4};
        case CanaryPrecision::fp16: return {Names::encoder, Names::decoder};
        case CanaryPrecision::int8: return {Names::encoderInt8, Names::decoderInt8};
    }
    // Reached only by a value outside the three enumerators, which then gets the int4 bundles.
    return {Names::encoderInt4, Names::decoderInt4};
}

}  // namespace

std::filesystem::path CanaryModels::repositoryDirectory() {
    // Must stay the same root and repository that download gives its loader, or callers would look
    // in a different folder from the one filled.
    return MLModelConfigurationUtils::defaultModelsDirectory() / folderName(Repo::canary1bV2);
}

std::filesystem::path CanaryModels::download(CanaryPrecision precision, bool force,
                                             const DownloadProgressHandler& progressHandler) {
    const std::string variant(rawValue(precision));
    const ModelSetLoader loader{.repo = Repo::canary1bV2,
                                .root = MLModelConfigurationUtils::defaultModelsDirectory(),
                                .family = "Canary",
                                .logger = logger(),
                                .variant = variant,
                                .downloadDetail = " (" + variant + ")",
                                .reportDownloaded = true};
    // Complete, not merely present: a bundle a cut download left half-written would make
    // every later load fail, so it is fetched again.
    return loader.download(
        force,
        [precision](const std::filesystem::path& folder) {
            // Asks only about this precision's files, so a folder that holds another precision
            // complete still counts as unfinished.
            return ModelCache::incompleteFiles(folder, ModelNames::Canary::requiredModels(precision)).empty();
        },
        progressHandler);
}

CanaryModels CanaryModels::load(const std::filesystem::path& folder, CanaryPrecision precision) {
    const auto names = modelNames(precision);
    const coreml::MLModelConfiguration preprocessorConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    // The encoder and decoder share one configuration: int8 keeps both on the CPU, while int4 and
    // fp16 may also use the Neural Engine.
    const coreml::MLModelConfiguration encoderDecoderConfiguration{
        .computeUnits = precision == CanaryPrecision::int8 ? coreml::MLComputeUnits::cpuOnly
                                                           : coreml::MLComputeUnits::cpuAndNeuralEngine};
    const coreml::MLModelConfiguration projectionConfiguration{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine};

    // Filled step by step in a local value: if a later load throws, the models already loaded are
    // released with it and the caller receives nothing.
    CanaryModels models;
    models.preprocessor = FamilyModelLoader::loadModel("Canary", ModelNames::Canary::preprocessor, folder,
                                                       preprocessorConfiguration);
    models.encoder = FamilyModelLoader::loadModel("Canary", names.encoder, folder, encoderDecoderConfiguration);
    models.decoder = FamilyModelLoader::loadModel("Canary", names.decoder, folder, encoderDecoderConfiguration);
    models.projection = FamilyModelLoader::loadModel("Canary", ModelNames::Canary::projection, folder,
                                                     projectionConfiguration);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile);
    // Logged last, so the line appears only once all four models and the vocabulary have loaded.
    logger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
    return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    // The download finishes before loading starts, and its errors prevent the load.
    return load(download(precision, false, progressHandler), precision);
}

bool CanaryModels::modelsExist(const std::filesystem::path& folder, CanaryPrecision precision) {
    // Tests presence, whereas download tests completeness, so a half-written bundle can give true
    // here and still be fetched again by download.
    return ModelCache::missingModels(folder, ModelNames::Canary::requiredModels(precision)).empty();
}

}  // namespace sonwright

/*
 * Describes, fetches and loads the Core ML bundles and the vocabulary of one Paraformer precision.
 * The folder, download and recovery paths all start from the set description built by loader(), so
 * they agree on repository and models root. requiredFiles gives the names that both the hub's
 * fetch and the completeness check work from, and load turns a folder into a ready set.
 * downloadAndLoad hands load to the hub as a callback, so loading happens inside the hub's
 * recovery.
 */
#include "sonwright/asr/paraformer/ParaformerModels.hpp"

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

using Names = ModelNames::ParaformerZh;

// Built on first use, which C++ makes thread-safe, then shared by later calls.
const AppLogger& paraformerModelsLogger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

// Both precisions share the repository folder and are fetched together.
ModelSetLoader loader() {
    return {.repo = Repo::paraformerLargeZh,
            .root = MLModelConfigurationUtils::defaultModelsDirectory(),
            .family = "Paraformer",
            .logger = paraformerModelsLogger(),
            .reportDownloaded = true};
}

// Gives the bare bundle name: requiredFiles appends ".mlmodelc" for the file check, while load
// passes the name on without an extension.
std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::encoderInt8 : Names::encoder;
}
std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::decoderInt8 : Names::decoder;
}

}  // namespace

std::filesystem::path ParaformerModels::repositoryDirectory() { return loader().folder(); }

// The other precision's encoder and decoder are left out, so a shared folder can be complete for
// one precision and incomplete for the other.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {std::string(Names::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(Names::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(Names::vocabularyFile)};
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    // The callback captures this local by reference, which holds because it is used within the
    // loadWithRecovery call, before set goes out of scope.
    const auto set = loader();
    return ModelHub::loadWithRecovery(set.repo, set.root, requiredFiles(precision), set.variant,
                                      DownloadConfig::defaultConfig, progressHandler,
                                      [&] { return load(set.folder(), precision); });
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
    // Completeness is judged for the requested precision, so a folder holding just the other
    // precision's encoder and decoder does not pass.
    return loader().download(
        force, [precision](const std::filesystem::path& folder) { return modelsExist(folder, precision); },
        progressHandler);
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& folder, ParaformerPrecision precision) {
    const coreml::MLModelConfiguration cpuOnly{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    const coreml::MLModelConfiguration neuralEngine{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine};
    // Filled step by step in a local: if a step throws, the models loaded so far are released and
    // the caller gets no partial set.
    ParaformerModels models;
    models.preprocessor = FamilyModelLoader::loadModel("Paraformer", Names::preprocessor, folder, cpuOnly);
    models.encoder = FamilyModelLoader::loadModel("Paraformer", encoderName(precision), folder, neuralEngine);
    models.cifAlphas = FamilyModelLoader::loadModel("Paraformer", Names::cifAlphas, folder, neuralEngine);
    models.decoder = FamilyModelLoader::loadModel("Paraformer", decoderName(precision), folder, neuralEngine);
    // Read last, so a model that fails to load is reported before any vocabulary error.
    models.vocabulary = FamilyVocabulary::load(folder);
    paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

// An empty list of incomplete files means that the set is whole.
bool ParaformerModels::modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

}  // namespace sonwright

// The shared model set of the multilingual recogniser: the preload that several recognisers
// pay for once, and the adoption that gives one recogniser its own stream state over it.

#include "sonwright/asr/nemotron/SharedNemotronMultilingualModels.hpp"

#include <system_error>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualTokenizer.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLModelConfiguration;
using Models = NemotronMultilingualModels;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

const AppLogger& sharedLogger() {
    static const AppLogger logger("NemotronMultilingualStreaming");
    return logger;
}

}  // namespace

std::shared_ptr<const MLModel> Manager::loadShared(const fs::path& directory, std::string_view compiledName,
                                                   std::string_view packageName,
                                                   const MLModelConfiguration& configuration) {
    const fs::path compiled = directory / compiledName;
    if (pathExists(compiled)) return MLModel::load(compiled, configuration);
    const fs::path package = directory / packageName;
    // The bundle is compiled into a private folder that goes as soon as the model is loaded
    // (the runtime keeps what it mapped), so a set never leaves compiled temporaries behind.
    if (pathExists(package)) return CompiledPackage::load(package, configuration);
    throw ASRError::processingFailed("Neither " + std::string(compiledName) + " nor " + std::string(packageName) +
                                     " found in " + directory.string());
}

SharedNemotronMultilingualModels Manager::preloadShared(const fs::path& folder,
                                                        std::optional<MLModelConfiguration> configuration) {
    const AppLogger& logger = sharedLogger();
    const MLModelConfiguration base = configuration.value_or(
        MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine));
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");

    const fs::path metadata = folder / "metadata.json";
    if (!pathExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    auto config = NemotronMultilingualStreamingConfig::fromMetadataFile(metadata);
    // Every adopter sizes its stream state from it: refuse here what no recogniser could run.
    config.validate();
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts");

    Models models;
    models.encoder = loadShared(folder, "encoder.mlmodelc", "encoder.mlpackage", base);
    const bool stateful = !models.encoder->modelDescription().states.empty();
    if (stateful) logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");

    models.loadOptionalModels(folder, [&](const Models::OptionalFile& file) {
        const std::string stem(file.stem);
        // Every model of the set shares one configuration; only the batched joint, which may
        // run best elsewhere, listens to its variable.
        const MLModelConfiguration chosen = stem == "joint_noencproj_batched"
                                                ? computeUnitOverride(file.computeUnitVariable, base, logger)
                                                : base;
        const bool compiled = pathExists(folder / (stem + ".mlmodelc"));
        auto model = loadShared(folder, stem + ".mlmodelc", stem + ".mlpackage", chosen);
        logger.info(compiled ? "Loaded shared " + stem + ".mlmodelc" : "Compiled + loaded shared " + stem + ".mlpackage");
        return model;
    });

    const bool fused = models.decoderJointArgmax || models.decoderJointNoEncProj || models.decoderJoint;
    const bool bare = models.decoder && models.joint;
    if (!fused && !bare) {
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    if (models.jointNoEncProjBatched && !bare) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    if (!models.jointNoEncProjBatched && !models.decoder && !models.joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }

    auto tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return {.encoder = std::move(models.encoder),
            .decoder = std::move(models.decoder),
            .joint = std::move(models.joint),
            .decoderJoint = std::move(models.decoderJoint),
            .decoderJointArgmax = std::move(models.decoderJointArgmax),
            .decoderJointNoEncProj = std::move(models.decoderJointNoEncProj),
            .jointNoEncProjBatched = std::move(models.jointNoEncProjBatched),
            .encoderIsStateful = stateful,
            .config = std::move(config),
            .tokenizer = std::move(tokenizer),
            .mlConfiguration = base};
}

void Manager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    const auto held = lock("loadFromShared");
    Fields& f = *fields_;
    const auto& config = shared.config;
    // Only a set made by preloadShared is whole; one put together by hand is checked here.
    if (!shared.encoder || !shared.tokenizer) {
        throw ASRError::processingFailed(std::string("The shared Nemotron multilingual models hold no ") +
                                         (shared.encoder ? "tokenizer" : "encoder") + "; make them with preloadShared");
    }
    config.validate();

    // Made aside and stored together: a failure leaves the recogniser as it was. The model
    // folder of an earlier own load stays; the token buffers are kept when new ones cannot be
    // made.
    Models models;
    models.modelDirectory = f.models.modelDirectory;
    models.tokenInputBuf = f.models.tokenInputBuf;
    models.tokenLenBuf = f.models.tokenLenBuf;
    models.encoder = shared.encoder;
    models.decoder = shared.decoder;
    models.joint = shared.joint;
    models.decoderJoint = shared.decoderJoint;
    models.decoderJointArgmax = shared.decoderJointArgmax;
    models.decoderJointNoEncProj = shared.decoderJointNoEncProj;
    models.jointNoEncProjBatched = shared.jointNoEncProjBatched;
    models.tokenizer = shared.tokenizer;
    models.jointNoEncProjBatchedK =
        Models::speculativeWindow(models.jointNoEncProjBatched.get()).value_or(f.models.jointNoEncProjBatchedK);
    // A stateful encoder gets a state of this recogniser's own; the caches are per stream. A
    // state of earlier models fits no other encoder and is dropped, as a load of its own does.
    auto stream =
        NemotronMultilingualStreamState::fresh(config, shared.encoderIsStateful ? models.encoder.get() : nullptr, nullptr);
    models.preparePerStreamParts(config);

    f.mlConfiguration = shared.mlConfiguration;
    f.config = config;
    f.models = std::move(models);
    f.stream = std::move(stream);
    f.resetRescueState();
    // A preloaded configuration is validated: the default prompt fits in 32 bits.
    f.currentPromptId = static_cast<std::int32_t>(config.defaultPromptId);
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config.chunkMs) +
                 "ms chunks).");
}

}  // namespace sonwright

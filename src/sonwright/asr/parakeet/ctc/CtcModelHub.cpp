/*
 * Builds two ready-made sets of the functions that CtcModels::loadWithRecovery drives, one passing
 * loads on to ModelHub, the other opening bundles already on disk. Both assign the purge and the
 * diagnosis even though they do nothing, because loadWithRecovery calls these without checking
 * that they are set.
 */
#include "sonwright/asr/parakeet/ctc/CtcModelHub.hpp"

#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelHub.hpp"

namespace sonwright {

CtcModelHub CtcModelHub::hubClient() {
    CtcModelHub hub;
    hub.loadModelsOnce = [](Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                            coreml::MLComputeUnits computeUnits) {
        auto loaded = ModelHub::loadModels(repo, modelNames, directory, computeUnits);
        return Models(loaded.begin(), loaded.end());
    };
    hub.purgeCorruptedCache = [](const std::filesystem::path&) {};
    hub.logLoadFailureSizeDiagnosis = [](Repo, const std::filesystem::path&, const std::set<std::string>&) {};
    hub.offlineMode = [] { return ModelHub::offlineMode(); };
    // With this flag loadWithRecovery makes a single call and passes its outcome on, so it never
    // reaches the empty purge and diagnosis above.
    hub.recoversItself = true;
    return hub;
}

CtcModelHub CtcModelHub::local() {
    CtcModelHub hub;
    hub.loadModelsOnce = [](Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                            coreml::MLComputeUnits computeUnits) {
        const auto folder = directory / folderName(repo);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        Models models;
        // A missing or unloadable bundle throws out of the loop, so the map is returned complete
        // or not at all. The error names the bundle without its extension: "AudioEncoder.mlmodelc"
        // becomes "AudioEncoder".
        for (const auto& name : modelNames) {
            const auto bundle = folder / name;
            std::error_code error;
            if (!std::filesystem::exists(bundle, error)) {
                throw AsrModelsError::modelNotFound(std::filesystem::path(name).stem().string(), bundle);
            }
            models.emplace(name, coreml::MLModel::load(bundle, configuration));
        }
        return models;
    };
    hub.purgeCorruptedCache = [](const std::filesystem::path&) {};
    hub.logLoadFailureSizeDiagnosis = [](Repo, const std::filesystem::path&, const std::set<std::string>&) {};
    hub.offlineMode = [] { return HFClient::offlineMode(); };
    return hub;
}

}  // namespace sonwright

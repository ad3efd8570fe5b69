/*
 * Brings the mel model, the encoder and the vocabulary together into one CtcModels value.
 * downloadAndLoad runs download and then load, and both reach the hub through loadWithRecovery,
 * which decides whether a failed load may delete the cache and try again. loadDirect bypasses the
 * hub and opens the bundles in the given folder. Both loading routes read the vocabulary last,
 * from the folder the caller named, so a vocabulary error surfaces only after both models have
 * loaded.
 */
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/shared/SystemInfo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace {

const AppLogger& ctcModelsLogger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// Turns a vocabulary key into an id. std::from_chars takes a leading minus but no plus, so the
// plus is removed by hand, and the digit check after it keeps "+-5" from passing as -5. "+7" gives
// 7.
std::optional<int> tokenId(std::string_view key) {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
    }
    int id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The end check rejects trailing characters, as in "12a"; an empty key or a number beyond the
    // range of int sets the error instead.
    if (error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    return id;
}

std::shared_ptr<coreml::MLModel> loadOrCompile(const std::filesystem::path& bundle, const std::string& name,
                                               const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    // Checked outside the try, so a missing bundle is reported as such and not sent to the
    // compiler.
    if (!std::filesystem::exists(bundle, error)) throw AsrModelsError::modelNotFound(name, bundle);
    try {
        auto model = coreml::MLModel::load(bundle, configuration);
        ctcModelsLogger().info("Loaded " + name + " directly from: " + bundle.string());
        return model;
    } catch (const std::exception&) {
        ctcModelsLogger().info("Direct load failed, attempting compilation...");
    }
    // Runs after the handler has ended, so a failure here reaches the caller in place of the first
    // error, whose text is not logged.
    return coreml::MLModel::load(coreml::MLModel::compileModel(bundle), configuration);
}

}  // namespace

std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(variant)));
}

coreml::MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

bool CtcModels::modelsExist(const std::filesystem::path& folder) {
    // The error_code overload returns false on a filesystem error, so a path that cannot be
    // examined counts as absent and does not throw.
    std::error_code error;
    for (const auto& name : ModelNames::CTC::requiredModels()) {
        if (!std::filesystem::exists(folder / name, error)) return false;
    }
    return std::filesystem::exists(folder / ModelNames::CTC::vocabularyPath, error);
}

CtcModels CtcModels::load(const std::filesystem::path& folder, CtcModelVariant variant, const CtcModelHub& hub) {
    ctcModelsLogger().info("Loading CTC models (" + std::string(displayName(variant)) + ") from: " + folder.string());
    const auto configuration = defaultConfiguration();
    const std::string melName(ModelNames::CTC::melSpectrogramPath);
    const std::string encoderName(ModelNames::CTC::audioEncoderPath);
    // The hub appends the repository's folder name itself, so it gets the parent; passing the
    // folder would nest one inside the other.
    auto loaded = loadWithRecovery(hub, repo(variant), {melName, encoderName}, folder.parent_path(),
                                   configuration.computeUnits);
    const auto mel = loaded.find(melName);
    const auto encoder = loaded.find(encoderName);
    // A caller's own hub may leave a name out or map it to a null pointer; both cases end here,
    // before the pointers are stored.
    if (mel == loaded.end() || encoder == loaded.end() || !mel->second || !encoder->second) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    CtcModels models;
    models.melSpectrogram = mel->second;
    models.encoder = encoder->second;
    models.configuration = configuration;
    models.vocabulary = loadVocabulary(folder);
    models.variant = variant;
    ctcModelsLogger().info("Successfully loaded CTC models (" + std::string(displayName(variant)) + ") and vocabulary");
    return models;
}

std::filesystem::path CtcModels::download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force, const CtcModelHub& hub) {
    const auto target = folder.value_or(defaultCacheDirectory(variant));
    ctcModelsLogger().info("Preparing CTC models (" + std::string(displayName(variant)) + ") at: " + target.string());
    const auto parent = target.parent_path();
    if (force) {
        // Only the repository's own folder goes: a caller's target may be a folder that holds
        // other things, and the hub never writes anywhere else.
        std::filesystem::remove_all(parent / folderName(repo(variant)));
    } else if (modelsExist(target)) {
        ctcModelsLogger().info("CTC models already present at: " + target.string());
        return target;
    }
    // Each model gets its own call and therefore its own recovery. The loaded models are dropped
    // at once, since only the files on disk matter here; load opens them again.
    for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        loadWithRecovery(hub, repo(variant), {std::string(name)}, parent, coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    ctcModelsLogger().info("Successfully downloaded CTC models (" + std::string(displayName(variant)) + ")");
    return target;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                     const CtcModelHub& hub) {
    // download returns the folder it settled on, so the default is resolved once and load looks in
    // the same place.
    return load(download(folder, variant, false, hub), variant, hub);
}

CtcModelHub::Models CtcModels::loadWithRecovery(const CtcModelHub& hub, Repo repository,
                                                const std::vector<std::string>& modelNames,
                                                const std::filesystem::path& directory,
                                                coreml::MLComputeUnits computeUnits) {
    const AppLogger& hubLogger = HFClient::logger();
    SystemInfo::logOnce(hubLogger);
    // A second purge and retry around a hub that already does this would repeat the deletion and
    // the fetch.
    if (hub.recoversItself) return hub.loadModelsOnce(repository, modelNames, directory, computeUnits);
    try {
        return hub.loadModelsOnce(repository, modelNames, directory, computeUnits);
    } catch (const std::exception& first) {
        // Kept as an exception_ptr because RetryPolicy classifies the exception object, not its
        // text.
        const auto error = std::current_exception();
        const std::string description = first.what();
        // Tested before the purge, because files deleted while offline could not be fetched again.
        // An unset offlineMode counts as online.
        if (hub.offlineMode && hub.offlineMode()) {
            hubLogger.warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        // A cancelled load says nothing about the state of the cache, so the files stay.
        if (RetryPolicy::isCancellation(error)) {
            hubLogger.info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        // The files fetched so far are kept, so that a later attempt can resume from them.
        if (RetryPolicy::isRetryable(error)) {
            hubLogger.warning("Load failed with transient network error; preserving model cache for resume. " +
                              description);
            throw;
        }
        hubLogger.warning("First load failed: " + description);
        hubLogger.info("Deleting cache and re-downloading\u2026");
    }
    // Reached only when the first failure was none of the three cases above. It stands outside the
    // handler, so an error thrown by the purge itself goes to the caller and no second load is
    // tried.
    hub.purgeCorruptedCache(directory / folderName(repository));
    try {
        return hub.loadModelsOnce(repository, modelNames, directory, computeUnits);
    } catch (const std::exception&) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        // The diagnosis covers the repository's required files together with the names asked for,
        // so a requested model outside the standard list is weighed too.
        auto required = ModelNames::getRequiredModelNames(repository);
        required.insert(modelNames.begin(), modelNames.end());
        hub.logLoadFailureSizeDiagnosis(repository, directory, required);
        throw;
    }
}

CtcModels CtcModels::loadDirect(const std::filesystem::path& folder, CtcModelVariant variant) {
    ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
    const auto configuration = defaultConfiguration();
    CtcModels models;
    // Both bundles come from the folder itself, whatever its name, and no failure here deletes
    // anything.
    models.melSpectrogram = loadOrCompile(folder / ModelNames::CTC::melSpectrogramPath,
                                          std::string(ModelNames::CTC::melSpectrogram), configuration);
    models.encoder = loadOrCompile(folder / ModelNames::CTC::audioEncoderPath, std::string(ModelNames::CTC::audioEncoder),
                                   configuration);
    ctcModelsLogger().info("CTC models loaded with computeUnits: " +
                           std::string(coreml::computeUnitsName(configuration.computeUnits)));
    models.configuration = configuration;
    models.vocabulary = loadVocabulary(folder);
    models.variant = variant;
    ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                           " vocab tokens)");
    return models;
}

CtcModels::Vocabulary CtcModels::loadVocabulary(const std::filesystem::path& folder) {
    const auto path = folder / ModelNames::CTC::vocabularyPath;
    std::error_code error;
    // Separates a missing file from one that exists but cannot be opened, which the stream check
    // below reports as a filesystem error.
    if (!std::filesystem::exists(path, error)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::filesystem::filesystem_error("Cannot read file", path, std::make_error_code(std::errc::io_error));
    std::ostringstream contents;
    contents << stream.rdbuf();
    // The callback throws, so input that the parser reports through it ends as loadingFailed with
    // the path and reason, and no vocabulary is returned.
    const auto root = platform::JsonInput::parse(contents.str(), [&](const std::string& reason) {
        throw AsrModelsError::loadingFailed("CTC vocabulary at " + path.string() + " is not usable: " + reason);
    });

    Vocabulary vocabulary;
    if (!root.is_object()) {
        ctcModelsLogger().warning("CTC vocabulary at " + path.string() +
                                  " is not a JSON object; using an empty vocabulary");
    } else {
        // Counted so that many bad entries give one warning after the loop, not one each.
        std::size_t nonString = 0;
        for (const auto& [key, value] : root.items()) {
            if (!value.is_string()) {
                ++nonString;
                continue;
            }
            // A key that is no valid id is dropped without being counted. Keys with the same
            // number, such as "7" and "+7", share one entry, and the one visited later overwrites
            // the other. For example, {"0":"a", "x":"b", "2":5} yields only id 0, with one entry
            // counted for the warning.
            if (const auto id = tokenId(key)) vocabulary[*id] = value.get<std::string>();
        }
        if (nonString > 0) {
            ctcModelsLogger().warning("Skipped " + std::to_string(nonString) +
                                      " CTC vocabulary entries whose value is not a string in " + path.string());
        }
    }
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           path.string());
    return vocabulary;
}

}  // namespace sonwright

/*
 * Loads and downloads the models and vocabulary of a Parakeet language model, driven by a
 * description that names its repository, files and blank id. load has the hub supply the models,
 * checks that each expected one arrived, then reads the vocabulary into the same set. download
 * prepares the files on disk and returns their folder, skipping the hub when modelsExist is
 * already satisfied and no force is asked. Both choose the encoder through selectedEncoderFile, so
 * they ask for the same file given the same flag.
 */
#include "sonwright/asr/parakeet/ParakeetLanguageModels.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

namespace {

AppLogger loggerOf(const ParakeetLanguageModelDescription& d) { return AppLogger(d.loggerCategory); }

// A trailing separator leaves the path without a filename, so one more step up is needed:
// "models/repo/" goes to "models/repo" and then "models", while "models/repo" goes straight to
// "models".
fs::path repositoryParent(const fs::path& folder) {
    return (folder.has_filename() ? folder : folder.parent_path()).parent_path();
}

std::string precisionLabel(const ParakeetLanguageModelDescription& d, bool useInt8Encoder) {
    if (!d.supportsInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

}  // namespace

MLModelConfiguration ParakeetLanguageModelSet::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// The flag counts only when the description supports an int8 encoder and also names an fp32 file;
// otherwise encoderFile is returned whatever the flag says.
std::string ParakeetLanguageModelSet::selectedEncoderFile(const ParakeetLanguageModelDescription& d, bool useInt8Encoder) {
    if (d.supportsInt8Encoder && !useInt8Encoder && d.fp32EncoderFile) return *d.fp32EncoderFile;
    return d.encoderFile;
}

// Accepts two layouts: an array, where the position is the token id, so ["a", "b"] gives 0 to "a"
// and 1 to "b", or an object whose keys are the ids.
std::map<std::int64_t, std::string> ParakeetLanguageModelSet::loadVocabulary(const ParakeetLanguageModelDescription& d,
                                                                            const fs::path& folder) {
    const fs::path path = folder / d.vocabularyFile;
    // Checked before opening, so that a missing file and one that cannot be read raise different
    // errors.
    if (!pathExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read the vocabulary", path, std::make_error_code(std::errc::io_error));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto failed = [] {
        return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    };
    const nlohmann::json document = platform::JsonInput::parseOrDiscarded(text);
    std::map<std::int64_t, std::string> vocabulary;
    if (document.is_array()) {
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (!document[i].is_string()) throw failed();
            vocabulary.emplace(static_cast<std::int64_t>(i), document[i].get<std::string>());
        }
    } else if (document.is_object()) {
        for (const auto& [name, value] : document.items()) {
            // The value is checked before the key, so a value that is not a string fails the load
            // even under a key that would be skipped.
            if (!value.is_string()) throw failed();
            // Keys that yield no token id are passed over without an error. If two keys yield the
            // same id, emplace keeps the first one met.
            if (const auto id = AsrVocabularyFile::tokenId(name)) vocabulary.emplace(*id, value.get<std::string>());
        }
    } else {
        throw failed();  // also text that is not JSON at all
    }
    loggerOf(d).info("Loaded " + d.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                     " tokens from " + path.string());
    return vocabulary;
}

ParakeetLanguageModelSet ParakeetLanguageModelSet::load(const ParakeetLanguageModelDescription& d,
                                                        const fs::path& folder, bool useInt8Encoder,
                                                        std::optional<MLModelConfiguration> configuration,
                                                        const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = loggerOf(d);
    logger.info("Loading " + d.displayName + " models from: " + folder.string());
    // Resolved once: the hub gets its compute units, and the whole value is stored in the set, so
    // the set records the default too when the caller gave none.
    const MLModelConfiguration base = configuration.value_or(defaultConfiguration());
    const std::string encoderFile = selectedEncoderFile(d, useInt8Encoder);
    std::vector<std::string> files{d.preprocessorFile, encoderFile, d.decoderFile};
    if (d.jointFile) files.push_back(*d.jointFile);
    // The hub gets the folder's parent, while the vocabulary is read from the folder itself, so
    // folder should be the repository's own folder under that parent.
    const auto models = ModelHub::loadModels(d.repo, files, repositoryParent(folder), base.computeUnits, std::nullopt,
                                             DownloadConfig::defaultConfig, progressHandler);
    // A name the hub did not return becomes null, which lets the checks below raise an error with
    // the model's display name.
    const auto find = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
        const auto found = models.find(name);
        return found == models.end() ? nullptr : found->second;
    };
    ParakeetLanguageModelSet set;
    set.preprocessor = find(d.preprocessorFile);
    set.encoder = find(encoderFile);
    set.decoder = find(d.decoderFile);
    if (!set.preprocessor || !set.encoder || !set.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + d.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    // A description without a joint file leaves set.joint null, and that is not an error; once one
    // is named, it must load.
    if (d.jointFile) {
        set.joint = find(*d.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + d.displayName + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + precisionLabel(d, useInt8Encoder) + "), decoder" +
                (set.joint ? ", and joint" : ""));
    set.vocabulary = loadVocabulary(d, folder);
    logger.info("Successfully loaded " + d.displayName + " models with " + std::to_string(set.vocabulary.size()) +
                " tokens");
    set.configuration = base;
    set.blankId = d.blankId;
    return set;
}

// The returned path is the target as given or defaulted, not a path reported by the hub.
fs::path ParakeetLanguageModelSet::download(const ParakeetLanguageModelDescription& d, const std::optional<fs::path>& to,
                                            bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                            const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = loggerOf(d);
    const fs::path target = to.value_or(defaultCacheDirectory(d));
    logger.info("Preparing " + d.displayName + " models at: " + target.string());
    if (force) {
        // Only the repository's own folder is emptied, never a folder the caller named.
        const fs::path repository = repositoryParent(target) / folderName(d.repo);
        // symlink_status looks at the entry itself, so a link whose target is gone is still found,
        // and remove_all deletes a link rather than what it points to.
        if (fs::exists(fs::symlink_status(repository))) fs::remove_all(repository);
    } else if (modelsExist(d, target)) {
        logger.info(d.displayName + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> files{d.preprocessorFile, d.decoderFile};
    if (d.supportsInt8Encoder) {
        files.push_back(selectedEncoderFile(d, useInt8Encoder));
        // Adds whichever encoder was not selected above. Without an fp32 file the selection is
        // already encoderFile, so the test also prevents listing that file twice.
        if (downloadBothEncoders && d.fp32EncoderFile) {
            files.push_back(useInt8Encoder ? *d.fp32EncoderFile : d.encoderFile);
        }
    } else {
        files.push_back(d.encoderFile);
    }
    if (d.jointFile) files.push_back(*d.jointFile);
    // The returned models are dropped, as the caller gets just the folder; load obtains its own.
    ModelHub::loadModels(d.repo, files, repositoryParent(target), MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                         DownloadConfig::defaultConfig, progressHandler);
    logger.info("Successfully downloaded " + d.displayName + " models");
    return target;
}

// Either encoder is enough where the description supports int8 and names an fp32 file; otherwise
// encoderFile itself must be there. A joint file counts only when the description names one, and
// the vocabulary is always needed.
bool ParakeetLanguageModelSet::modelsExist(const ParakeetLanguageModelDescription& d, const fs::path& folder) {
    if (!pathExists(folder / d.preprocessorFile) || !pathExists(folder / d.decoderFile)) return false;
    const bool encoder = pathExists(folder / d.encoderFile) ||
                         (d.supportsInt8Encoder && d.fp32EncoderFile && pathExists(folder / *d.fp32EncoderFile));
    if (!encoder) return false;
    if (d.jointFile && !pathExists(folder / *d.jointFile)) return false;
    return pathExists(folder / d.vocabularyFile);
}

// Uses the same folderName(d.repo) that a forced download appends to the parent before deleting,
// so both must keep naming the repository alike.
fs::path ParakeetLanguageModelSet::defaultCacheDirectory(const ParakeetLanguageModelDescription& d) {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(d.repo));
}

}  // namespace sonwright

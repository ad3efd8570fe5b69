// The hub road of the Parakeet TDT editions: load or download a repository through the model
// hub client, one model per hub call, with the hub's delete-and-download-again recovery.
#include <fstream>

#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

namespace {

// Built on first use, with the thread-safe initialisation of a local static, so concurrent loads
// can share it.
const AppLogger& asrModelsHubLogger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// A path ending in a separator has an empty last component, and parent_path() would then strip
// just the separator. With it removed first, "models/x/" and "models/x" both lead to "models" as
// the hub directory.
fs::path withoutTrailingSeparator(const fs::path& folder) {
    return folder.has_filename() ? folder : folder.parent_path();
}

// The hub keeps a repository in the folder of its cache name inside the directory it is given.
fs::path hubDirectory(const fs::path& folder) { return withoutTrailingSeparator(folder).parent_path(); }

// The last component of `folder` is replaced, not extended: "/data/custom" gives "/data/" plus the
// edition's cache folder name. load(), download() and the vocabulary steps rely on this same path,
// so a change here moves them together.
fs::path repositoryFolderOf(const fs::path& folder, AsrModelVersion version) {
    return hubDirectory(folder) / folderName(AsrModels::repo(version));
}

// Only v3 passes its encoder precision to the hub as a variant; for the other editions the hub
// gets none, whatever precision the caller chose.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

// An enum can hold a number outside its named values, so only 0 to 3 reach the runtime's name
// lookup; 7, for example, is logged as "unknown(7)".
std::string unitsName(MLComputeUnits units) {
    const auto value = static_cast<int>(units);
    if (value >= 0 && value <= 3) return std::string(coreml::computeUnitsName(units));
    return "unknown(" + std::to_string(value) + ")";
}

// One entry of a load plan. The units sit beside the file name because a hub call takes a single
// compute unit setting, while the front-end models may need different ones.
struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
};

// One hub call for one model file; the model, or null when the hub returned none.
std::shared_ptr<coreml::MLModel> loadOne(Repo repo, const std::string& fileName, const fs::path& directory,
                                         MLComputeUnits units, const std::optional<std::string>& variant,
                                         const DownloadProgressHandler& progressHandler) {
    const auto models = ModelHub::loadModels(repo, {fileName}, directory, units, variant, DownloadConfig::defaultConfig,
                                             progressHandler);
    // The result is keyed by file name, so a model the hub left out turns into null here and each
    // caller decides whether that is an error.
    const auto found = models.find(fileName);
    return found == models.end() ? nullptr : found->second;
}

// Reads from the repository folder beside `folder`, where the hub puts its files, and not from
// `folder` itself. An exception from the parser passes through load() unchanged.
AsrVocabulary loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    const auto names = AsrModels::getModelFileNames(version, ParakeetEncoderPrecision::int8);
    return AsrVocabularyFile::parse(repositoryFolderOf(folder, version) / names.vocabulary, asrModelsHubLogger());
}

// Writes beside the destination and then renames, so the final name never shows a half-written
// file. That matters because ensureVocabularyDownloaded takes a file that exists as finished and
// would not fetch it again.
void writeAtomically(const fs::path& destination, const std::string& bytes) {
    const fs::path temporary = destination.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing by hand flushes the last buffered bytes while the stream state can still be
        // tested; the destructor would hide a failure such as a full disk. A failed open is caught
        // by the same test.
        out.close();
        if (!out) {
            std::error_code ignored;
            // The error_code form keeps a failed clean-up from replacing the write error thrown
            // next.
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write the vocabulary", temporary,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, destination);
}

}  // namespace

// A required model that comes back null becomes loadingFailed, and exceptions from the hub pass
// through. The set is a local value until the end, so a caller never receives a partly filled one.
AsrModels AsrModels::load(const fs::path& folder, std::optional<MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
    asrModelsHubLogger().info("Loading ASR models from: " + folder.string());
    // Only the computeUnits of this configuration reach the model loads below; the configuration
    // as a whole is stored in the result.
    const MLModelConfiguration base = configuration.value_or(defaultConfiguration());
    const fs::path directory = hubDirectory(folder);
    const Repo repository = repo(version);
    const auto variant = variantOf(version, encoderPrecision);
    const FileNames names = getModelFileNames(version, encoderPrecision);
    const bool fused = AsrModelVersions::hasFusedEncoder(version);

    std::vector<ModelSpec> frontEnd;
    if (fused) {
        // Here the preprocessor also does the encoder's work, so it runs on the configured units,
        // and encoderComputeUnits has no effect.
        frontEnd.push_back({std::string(ModelNames::ASR::preprocessorFile), base.computeUnits});
    } else {
        // The separate preprocessor stays on the CPU whatever the configuration says; the encoder
        // takes the caller's override first and the configured units otherwise.
        frontEnd.push_back({std::string(ModelNames::ASR::preprocessorFile), MLComputeUnits::cpuOnly});
        frontEnd.push_back({names.encoder, encoderComputeUnits.value_or(base.computeUnits)});
    }
    AsrModels models;
    for (const ModelSpec& spec : frontEnd) {
        auto model = loadOne(repository, spec.fileName, directory, spec.computeUnits, variant, progressHandler);
        // A missing model is skipped for now, so that the checks after the loop can name the one
        // that is absent.
        if (!model) continue;
        asrModelsHubLogger().info("Loaded " + spec.fileName + " with compute units: " + unitsName(spec.computeUnits));
        // The plan holds at most these two files, so a name other than the preprocessor's must be
        // the encoder's.
        if (spec.fileName == ModelNames::ASR::preprocessorFile) models.preprocessor = std::move(model);
        else models.encoder = std::move(model);
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // A null encoder is valid for a fused edition, hence the test on `fused` before the throw.
    if (!fused && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    models.decoder = loadOne(repository, names.decoder, directory, base.computeUnits, variant, progressHandler);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.joint = loadOne(repository, names.joint, directory, base.computeUnits, variant, progressHandler);
    if (!models.joint) {
        std::string message = "Failed to load joint model " + names.joint;
        if (AsrModelVersions::isV3Family(version)) {
            message += " (required for v3; delete the models directory to force a fresh download)";
        }
        throw AsrModelsError::loadingFailed(message);
    }
    asrModelsHubLogger().info("Loaded " + names.joint);

    // The CTC head is optional: both attempts below turn a std::exception into a warning, and the
    // set is returned with a null ctcHead if neither succeeds.
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string head(ModelNames::ASR::ctcHeadFile);
        const fs::path local = directory / folderName(Repo::parakeetTdtCtc110m) / head;
        std::error_code error;
        // With the error_code form, a path that cannot be examined counts as absent instead of
        // ending the load.
        if (fs::exists(local, error)) {
            try {
                MLModelConfiguration headConfiguration;
                headConfiguration.computeUnits = base.computeUnits;
                // Loaded straight through the runtime, not the hub. A broken head therefore cannot
                // set off the hub's purge of the repository folder from which the required models
                // were just loaded.
                models.ctcHead = coreml::MLModel::load(local, headConfiguration);
                asrModelsHubLogger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                asrModelsHubLogger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Reached both when no local head exists and when the local one failed to load. The
        // fallback asks a different repository, parakeetCtc110m, and passes no variant.
        if (!models.ctcHead) {
            try {
                models.ctcHead = loadOne(Repo::parakeetCtc110m, head, directory, base.computeUnits, std::nullopt,
                                         progressHandler);
                if (models.ctcHead) asrModelsHubLogger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& failure) {
                asrModelsHubLogger().warning(std::string("CTC head model not available: ") + failure.what());
            }
        }
    }

    // Read after the model loads, since those hub calls may still be filling the repository
    // folder. The result is held as shared const data, so copies of the set use one vocabulary.
    models.vocabulary = std::make_shared<const AsrVocabulary>(loadVocabulary(folder, version));
    models.configuration = base;
    models.version = version;
    asrModelsHubLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
    // The default directory already ends in the edition's cache folder name, so the hub works in
    // the models directory above it.
    return load(defaultCacheDirectory(version), std::move(configuration), version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          std::optional<MLModelConfiguration> configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
    return load(folder.value_or(defaultCacheDirectory(AsrModelVersion::v3)), std::move(configuration),
                AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

// Returns the folder as the caller named it, even where the files land in a sibling repository
// folder. Passing it to load() finds them, because both derive the repository path in the same
// way.
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = to.value_or(defaultCacheDirectory(version));
    asrModelsHubLogger().info("Downloading ASR models to: " + folder.string());
    const fs::path directory = hubDirectory(folder);
    const auto variant = variantOf(version, encoderPrecision);
    if (force) {
        // Only the edition's own repository folder is emptied: the folder the caller named may
        // be a folder of other things (its files land beside it, in the repository folder).
        const fs::path repository = repositoryFolderOf(folder, version);
        // symlink_status looks at the link itself, so a dangling link is also found and removed.
        // remove_all deletes a link without following it, which leaves the target's contents
        // alone.
        if (fs::exists(fs::symlink_status(repository))) fs::remove_all(repository);
    } else if (modelsExist(folder, version, encoderPrecision)) {
        asrModelsHubLogger().info("ASR models already present at: " + folder.string());
        // This early return needs the models and the vocabulary both present; if either is
        // missing, the calls below run for every model.
        return folder;
    }

    const FileNames names = getModelFileNames(version, encoderPrecision);
    const bool fused = AsrModelVersions::hasFusedEncoder(version);
    // These units serve just the test load. The caller's configuration plays no part until load()
    // opens the models again.
    std::vector<ModelSpec> specs{{std::string(ModelNames::ASR::preprocessorFile),
                                  fused ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuOnly}};
    if (!fused) specs.push_back({names.encoder, MLComputeUnits::cpuAndNeuralEngine});
    specs.push_back({names.decoder, MLComputeUnits::cpuAndNeuralEngine});
    specs.push_back({names.joint, MLComputeUnits::cpuAndNeuralEngine});
    for (const ModelSpec& spec : specs) {
        // The returned models are dropped at once; the call is made for the files it leaves on
        // disk.
        ModelHub::loadModels(repo(version), {spec.fileName}, directory, spec.computeUnits, variant,
                             DownloadConfig::defaultConfig, progressHandler);
    }
    // Comes last because the hub may purge and refetch the repository during the calls above,
    // which would take an earlier vocabulary file with it.
    ensureVocabularyDownloaded(version, encoderPrecision, folder);
    asrModelsHubLogger().info("Successfully downloaded ASR models");
    return folder;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to, std::optional<MLModelConfiguration> configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
    // The configuration and the encoder units matter only to the second step; version and
    // precision must be the same in both, or load() would look for other files.
    const fs::path folder = download(to, false, version, encoderPrecision, progressHandler);
    return load(folder, std::move(configuration), version, encoderPrecision, encoderComputeUnits, progressHandler);
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const fs::path& targetDir) {
    const std::string file = getModelFileNames(version, encoderPrecision).vocabulary;
    const fs::path location = repositoryFolderOf(targetDir, version) / file;
    // Tests for presence only; the contents are first read when load() parses them.
    if (fs::exists(location)) return;
    asrModelsHubLogger().info("Vocabulary " + file + " missing after model download; fetching directly");
    // The same revision the models were fetched at, so that pieces and token ids agree.
    const std::string remote = remotePath(repo(version));
    // The namespace qualifier is needed: the variable being declared already hides the function of
    // the same name inside its own initialiser.
    const std::string revision = ModelRegistry::mapRevision(remote, sonwright::revision(repo(version)));
    const std::string url = ModelRegistry::resolveModel(remote, file, revision);
    const std::string bytes = ModelHub::fetchFile(url, file, 4, 1.0);
    // Does nothing when the folder exists; otherwise the temporary file would have nowhere to be
    // opened.
    fs::create_directories(location.parent_path());
    writeAtomically(location, bytes);
    // Whole kilobytes, rounded down: 1536 bytes are logged as 1 KB.
    asrModelsHubLogger().info("Downloaded vocabulary " + file + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

}  // namespace sonwright

/*
 * Finds PocketTTS files under a cache root and fetches what is missing from the model hub:
 * language packs, voices, two kinds of Mimi encoder and small constants files. The public calls
 * first derive the repository and language folders, test what is on disk, and go to the network
 * when that test fails. Whole folders come through ModelHub::downloadSubdirectory, single files
 * through fetchSmallFile. The state shared between calls is the disk itself, so a file that
 * arrived once answers later requests. Voices need the language folder that ensureModels returns.
 * Failures in optional extras are logged and swallowed, while a missing pack, voice or shared
 * encoder throws.
 */
#include "sonwright/tts/pockettts/PocketTtsResourceDownloader.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/PathExists.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"
#include "sonwright/download/PocketTtsPrecision.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

using Names = ModelNames::PocketTTS;

std::string raw(PocketTtsLanguage language) { return std::string(rawValue(language)); }

// Gives text for log lines; file names come from Names::flowlmStepFile instead. Anything other
// than int8 reads as "fp16".
std::string precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// Picks the packs for which ensureModels also fetches the projection files used in voice cloning.
// Both its cached and its download branch ask this, so the two must go on agreeing on the
// condition.
bool isTwentyFourLayer(PocketTtsLanguage language) { return transformerLayers(language) == 24; }

std::string describe(const std::exception_ptr& error) { return DownloadError::describe(error); }

// The pack's subfolder in the repository: "v2.1/<raw>".
std::string packPath(PocketTtsLanguage language) { return std::string(repoSubdirectory(language)); }

// One GET of `repositoryPath` through the hub session, written atomically to `destination`.
// Returns the byte count.
std::size_t fetchSmallFile(const std::string& repositoryPath, const fs::path& destination,
                           const std::string& description) {
    // <hub>/<mapped repository>/resolve/main/<path>; text that is no address is invalidURL.
    const std::string url = ModelRegistry::resolveModel(remotePath(Repo::pocketTts), repositoryPath, "main");
    // The whole body is held in memory and written only once the fetch has succeeded. A failed
    // fetch therefore leaves no destination file, and the callers' existence tests try again next
    // time.
    const std::string body =
        AssetDownloader::fetchData(url, description, ModelHub::session(), PocketTtsResourceDownloader::logger());
    AssetDownloader::defaultDataWriter(body, destination);
    return body.size();
}

// Deletes the flow language model of the precision not being kept: keeping int8 removes the fp16
// bundle, and the reverse. A later request for the other precision, where its placement requires
// that file, finds it missing and goes back to the download. A failed removal costs only disk
// space, so it is logged and not thrown.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    const std::string name(Names::flowlmStepFile(keeping == PocketTtsPrecision::int8 ? PocketTtsPrecision::fp16
                                                                                     : PocketTtsPrecision::int8));
    const auto path = languageRoot / name;
    if (!pathExists(path)) return;
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        PocketTtsResourceDownloader::logger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                                                      error.message());
    } else {
        PocketTtsResourceDownloader::logger().info("Removed unused PocketTTS variant on disk: " + name);
    }
}

// Adds the file to packs that were cached without it. An existing file is taken as it is, with no
// check of size or content. Errors from creating the folder or from the fetch are thrown, and
// ensureModels turns them into a warning.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const auto constants = languageRoot / Names::constantsBinDir;
    const auto destination = constants / "bos_before_voice.bin";
    if (pathExists(destination)) return;
    fs::create_directories(constants);
    const auto& log = PocketTtsResourceDownloader::logger();
    log.info("Backfilling bos_before_voice.bin for cached " + raw(language) + " pack...");
    const auto bytes = fetchSmallFile(packPath(language) + "/constants_bin/bos_before_voice.bin", destination,
                                      "bos_before_voice.bin (" + raw(language) + ")");
    log.info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// Unlike ensureBosBeforeVoice, this swallows its own errors, folder creation included, so
// ensureModels can call it without a try block. Failure is logged at debug level because a pack
// may simply have no such file to offer.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot) {
    const auto constants = languageRoot / Names::constantsBinDir;
    const auto destination = constants / Names::speakerProjWeightFile;
    if (pathExists(destination)) return;
    const auto& log = PocketTtsResourceDownloader::logger();
    try {
        fs::create_directories(constants);
        const auto bytes = fetchSmallFile(packPath(language) + "/constants_bin/speaker_proj_weight.bin", destination,
                                          "speaker_proj_weight.bin (" + raw(language) + ")");
        log.info("Backfilled speaker_proj_weight.bin for " + raw(language) + " (" + std::to_string(bytes) + " bytes)");
    } catch (...) {
        log.debug("No speaker_proj_weight.bin for " + raw(language) + " (" + describe(std::current_exception()) +
                  "); voice cloning there is unaffected or unsupported.");
    }
}

// This file lies at the repository root and not in a language folder, so a single copy serves
// every language under the same cache root.
void ensureEncoderRecoverPinv(const fs::path& repoDir) {
    const auto destination = repoDir / Names::encoderRecoverPinvFile;
    if (pathExists(destination)) return;
    fs::create_directories(repoDir);
    const auto& log = PocketTtsResourceDownloader::logger();
    log.info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
    const auto bytes = fetchSmallFile(std::string(Names::encoderRecoverPinvFile), destination, "encoder_recover_pinv.bin");
    log.info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
}

// Keeps a failed fetch from failing the whole pack: ensureModels calls this after the models are
// already on disk, and speech with them doesn't depend on this file.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir) {
    try {
        ensureEncoderRecoverPinv(repoDir);
    } catch (...) {
        PocketTtsResourceDownloader::logger().warning(
            "Failed to fetch encoder_recover_pinv.bin: " + describe(std::current_exception()) +
            ". Non-English live voice cloning will not re-project correctly until it is available; other paths are "
            "unaffected.");
    }
}

// The pack-local encoder is whole: its bundle passes the layout check and holds no ".partial".
bool isCompleteBundle(const fs::path& repoDir, const std::string& bundlePath) {
    return ModelCache::incompleteFiles(repoDir, {bundlePath}).empty();
}

}  // namespace

// The function-local static is built on first use, which C++ guarantees happens once even with
// concurrent callers. The returned reference stays valid until program exit, so the helpers above
// can hold it.
const AppLogger& PocketTtsResourceDownloader::logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Only composes a path when a directory is given; the synthesis cache is asked for just when there
// is none. Every public call must pass the same directory, or it will look under a different root
// and download again.
fs::path PocketTtsResourceDownloader::repositoryDirectory(const std::optional<fs::path>& directory) {
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    return root / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts);
}

fs::path PocketTtsResourceDownloader::languageDirectory(const fs::path& repositoryDirectory, PocketTtsLanguage language) {
    return repositoryDirectory / packPath(language);
}

// Returns true for repository paths the pack download should leave out. The tests run in order and
// the first match decides; a path that matches none is downloaded, so unknown files are kept by
// default.
bool PocketTtsResourceDownloader::shouldSkipAsset(std::string_view path, const NameSet& required) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces are dropped, so "a//b/" yields "a" and "b". At the last piece end equals
        // path.size(), which sets start one past it and ends the loop.
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (components.empty()) return false;
    const auto last = components.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (path.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    // The outermost .mlmodelc folder decides for everything inside it. A file in a bundle that
    // isn't in the required set is skipped whatever its own name, and the break keeps nested names
    // from being tested.
    for (const auto component : components) {
        if (component.ends_with(".mlmodelc")) {
            if (!required.contains(std::string(component))) return true;
            break;
        }
    }
    // The match is on the whole component, so "constants/x.bin" is skipped while
    // "constants_bin/x.bin" is kept.
    for (const auto component : components) {
        if (component == "constants") return true;
    }
    return false;
}

// Returns the language folder, not the repository folder. The stop token reaches only the pack
// download; the cached branch and the small-file fetches run without it.
fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
    const auto repoDir = repositoryDirectory(directory);
    const auto languageRoot = languageDirectory(repoDir, language);
    const auto required = Names::requiredModels(precision, placement);
    const std::string name = raw(language);

    // A pack counts as cached when each required entry exists by name. A single missing entry
    // sends the whole pack to the download branch.
    bool complete = true;
    for (const auto& entry : required) {
        if (!pathExists(languageRoot / entry)) {
            complete = false;
            break;
        }
    }

    if (complete) {
        logger().info("PocketTTS " + name + " (" + precisionName(precision) + ") models found in cache");
        removeUnusedFlowlmVariant(languageRoot, precision);
        // The models are already usable here, so a failed backfill, for instance when offline,
        // must not stop the load.
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (...) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + name + ": " +
                             describe(std::current_exception()) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        if (isTwentyFourLayer(language)) {
            ensureSpeakerProjWeight(language, languageRoot);
            tryEnsureEncoderRecoverPinv(repoDir);
        }
        return languageRoot;
    }

    logger().info("Downloading PocketTTS " + name + " (" + precisionName(precision) +
                  ") language pack from HuggingFace (" + packPath(language) + ")...");
    // The filter captures the required set by reference, so that set has to outlive this call, as
    // the local variable does.
    ModelHub::downloadSubdirectory(
        Repo::pocketTts, packPath(language), repoDir, DownloadConfig::defaultConfig, progressHandler,
        [&required](const std::string& path) { return shouldSkipAsset(path, required); }, std::nullopt, stop);
    removeUnusedFlowlmVariant(languageRoot, precision);
    // The download can return normally without this bundle, since the repository may not carry it.
    // Checking here gives an error that names the expected path, before any caller tries to load
    // the model.
    if (placement == PocketTtsModelPlacement::aneState) {
        const auto state = languageRoot / Names::pocketStateFile;
        if (!pathExists(state)) {
            throw PocketTTSError::modelNotFound(
                "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                "Install the Trial 23 multifunction artifact (tolvern bench_pipeline_mlstate, "
                "pocket_flowlm_mf_state.mlmodelc) at " +
                state.string() + ".");
        }
    }
    // A fresh pack carries its own constants, so only the shared projection half is fetched.
    if (isTwentyFourLayer(language)) tryEnsureEncoderRecoverPinv(repoDir);
    return languageRoot;
}

// Fetches the voice file if it is absent, then reads it. The file is named after the cleaned voice
// name, so "al-ba" and "alba" share alba.safetensors, while the loader is handed the name as
// given.
PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
    const auto sanitised = PocketTtsConstantsLoader::cleanedVoiceName(voice);
    // A name with nothing left after cleaning would otherwise point at a file called just
    // ".safetensors".
    if (sanitised.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const auto file = languageRoot / Names::constantsBinDir / (sanitised + ".safetensors");
    if (pathExists(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);

    const std::string name = raw(language);
    logger().info("Downloading voice '" + sanitised + "' for " + name + " from HuggingFace (" + sanitised +
                  ".safetensors)...");
    // The constants folder is not created here: a pack without one is not a pack to add to.
    const auto bytes = fetchSmallFile(packPath(language) + "/constants_bin/" + sanitised + ".safetensors", file,
                                      sanitised + " voice prompt (" + name + ")");
    logger().info("Downloaded voice '" + sanitised + "' (" + std::to_string(bytes / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

// Fetches the shared encoder, kept at the repository root. Hub errors pass through, and
// downloadFailed covers a download that returned without leaving the bundle.
fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory, std::stop_token stop) {
    const auto repoDir = repositoryDirectory(directory);
    const auto bundle = repoDir / Names::mimiEncoderFile;
    if (pathExists(bundle)) {
        logger().info("Mimi encoder found in cache");
        return bundle;
    }
    fs::create_directories(repoDir);
    logger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, Names::mimiEncoderFile, repoDir, DownloadConfig::defaultConfig, {},
                                   {}, std::nullopt, stop);
    if (pathExists(bundle)) return bundle;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// Returns nothing, rather than throwing, when the pack's own encoder can't be had, which tells the
// caller to use the shared one. Completeness is tested up to three times: before any download,
// after the first, and after a clean second one.
std::optional<fs::path> PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage language,
                                                                           const std::optional<fs::path>& directory,
                                                                           std::stop_token stop) {
    const std::string name = raw(language);
    try {
        const auto repoDir = repositoryDirectory(directory);
        const std::string bundlePath = packPath(language) + "/" + std::string(Names::mimiEncoderV3File);
        const auto bundle = repoDir / bundlePath;
        if (isCompleteBundle(repoDir, bundlePath)) return bundle;

        fs::create_directories(repoDir);
        logger().info("Downloading per-language Mimi encoder for " + name + " voice cloning...");
        const auto download = [&] {
            ModelHub::downloadSubdirectory(Repo::pocketTts, bundlePath, repoDir, DownloadConfig::defaultConfig, {}, {},
                                           std::nullopt, stop);
        };
        download();
        if (isCompleteBundle(repoDir, bundlePath)) return bundle;

        logger().warning("Per-language Mimi encoder bundle for " + name +
                         " is corrupt after resume; clearing and re-downloading once...");
        std::error_code ignored;
        // Removing the bundle makes the second download start from nothing instead of resuming
        // over the damaged files. A removal error is ignored because the completeness test that
        // follows still decides the result.
        fs::remove_all(bundle, ignored);
        download();
        if (isCompleteBundle(repoDir, bundlePath)) return bundle;

        logger().warning("Per-language Mimi encoder unavailable or incomplete for " + name +
                         "; falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation must leave as an exception. Returning nullopt would look like an
        // unavailable encoder and send the caller on to the shared one after it was asked to stop.
        if (RetryPolicy::isCancellation(error)) throw;
        logger().warning("Failed to fetch per-language Mimi encoder for " + name + ": " + describe(error) +
                         ". Falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    }
}

}  // namespace sonwright

/*
 * Resolves where the Supertonic-3 repository lives and fetches what is missing from it. The models
 * and the voice files follow the same path: work out the folder, return early if the files are
 * there, otherwise download and turn a hub failure into downloadFailed. loadVoiceStyle adds the
 * parsing step on top of downloadVoiceStyle.
 */
#include "sonwright/tts/supertonic3/Supertonic3ResourceDownloader.hpp"

#include <exception>

#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// Built on first use and shared by all calls; the language makes the initialization of a local
// static thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path modelsRoot(const std::optional<fs::path>& directory) { return directory ? *directory : TtsRepositoryFiles::defaultRoot(); }

fs::path repositoryFolder(const fs::path& root) { return root / folderName(Repo::supertonic3); }

}  // namespace

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler) {
    const auto root = modelsRoot(directory);
    const auto folder = repositoryFolder(root);
    // The list of files depends on the variant, so a folder filled for one estimator variant can
    // still lead to a download when another is asked for.
    if (TtsRepositoryFiles::allPresent(folder, ModelNames::Supertonic3::requiredFiles(veVariant))) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace…");
    try {
        // Takes the models root, not the repository folder, unlike the voice download below, which
        // is given the repository folder itself.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig::defaultConfig, progressHandler);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler) {
    const auto folder = repositoryFolder(modelsRoot(directory));
    const auto raw = voice.rawValue();
    // The path is relative to the repository folder. It serves both to locate the cached file and
    // to pick that file out of the hub's listing.
    const auto relative = voice.fileName();  // "voice_styles/<raw>.json"
    const auto file = folder / relative;
    if (fs::exists(file)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace…");
    try {
        // The predicate is true for every path except the wanted one and marks what to leave out,
        // so the other voices are not fetched. It holds relative by reference, which is sound
        // because relative outlives this blocking call.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, DownloadConfig::defaultConfig,
                                       progressHandler,
                                       [&relative](const std::string& path) { return path != relative; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what());
    }
    // With every other path filtered out, a download can end without error and still bring
    // nothing, for instance when the hub has no such voice. The check turns that into an error
    // here instead of a failed read later.
    if (!fs::exists(file)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace sonwright

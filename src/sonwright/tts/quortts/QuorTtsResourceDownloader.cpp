/*
 * Resolves the folder of one variant's files and fills it from the model hub if something is
 * missing. The check covers only the files that the given variant requires, so having one variant
 * cached does not spare the download for another.
 */
#include "sonwright/tts/quortts/QuorTtsResourceDownloader.hpp"

#include <exception>

#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// Built on first use; C++ makes the initialization of a local static thread-safe.
const AppLogger& quorTtsResourceDownloaderLogger() {
    static const AppLogger instance("QuorTtsResourceDownloader");
    return instance;
}

}  // namespace

fs::path QuorTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                                                 const DownloadProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const fs::path folder = base / folderName(Repo::quortts);
    if (TtsRepositoryFiles::allPresent(folder, ModelNames::QuorTts::requiredFiles(variant))) {
        quorTtsResourceDownloaderLogger().info("QuorTTS assets found in cache at " + folder.string());
        return folder;
    }
    quorTtsResourceDownloaderLogger().info("Downloading QuorTTS CoreML assets (" + variant +
                                           "/) from HuggingFace\u2026");
    try {
        // The hub receives the base directory, not the repository folder that is checked above and
        // returned below.
        ModelHub::download(Repo::quortts, base, variant, {}, DownloadConfig::defaultConfig, progressHandler);
    } catch (const std::exception& error) {
        // Keeps only the message, so callers deal with a single error type for downloads.
        throw QuorTtsError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace sonwright

/*
 * Fetches model files into a models root when a presence check finds some of them absent.
 * ensureDefaultModels returns the folder that ensureBucket takes as its second argument, so it
 * comes first; the other two work in the Kokoro folder and depend on neither. Hub exceptions are
 * rethrown as downloadFailed with the cause in the text, while file-system errors raised outside
 * those try blocks, such as those from copyMissing, reach the caller unchanged.
 */
#include "sonwright/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

constexpr const char* lexiconFile = "us_lexicon_cache.json";

// Tests existence only: a bundle folder counts as present whatever it holds, which is why
// copyMissing lets the final name appear only through a rename.
ModelNames::NameSet missingIn(const fs::path& folder, const ModelNames::NameSet& names) {
    ModelNames::NameSet missing;
    for (const auto& name : names) {
        if (!fs::exists(folder / name)) missing.insert(name);
    }
    return missing;
}

// Copies each named file or bundle folder from `from` into `to` when `to` lacks it, through
// a temporary sibling renamed into place, so a cut copy never looks complete.
void copyMissing(const fs::path& from, const fs::path& to, const ModelNames::NameSet& names) {
    fs::create_directories(to);
    for (const auto& name : missingIn(to, names)) {
        const auto partial = to / (name + ".partial-copy");
        // An earlier copy that was cut short may have left this sibling behind, and fs::copy
        // without an overwrite option fails on files that already exist.
        fs::remove_all(partial);
        fs::copy(from / name, partial, fs::copy_options::recursive);
        // Both paths have the same parent, so the rename stays within one folder. If the copy
        // above throws, the name is still missing and the next call tries it again.
        fs::rename(partial, to / name);
    }
}

}  // namespace

const AppLogger& StyleTTS2ResourceDownloader::logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadProgressHandler& progressHandler) {
    const auto base = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const auto repo = base / folderName(Repo::styletts2);
    if (TtsRepositoryFiles::allPresent(repo, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + repo.string());
        return repo;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…");
    try {
        ModelHub::download(Repo::styletts2, base, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return repo;
}

// Expects the path in the form ensureDefaultModels returns, with no trailing separator:
// parent_path() turns "/m/styletts2" into "/m", but "/m/styletts2/" only into "/m/styletts2".
void StyleTTS2ResourceDownloader::ensureBucket(int tokens, const fs::path& repoDirectory) {
    const auto names = ModelNames::StyleTTS2::bucketModels(tokens);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(tokens);
    const auto missing = missingIn(repoDirectory, names);
    if (missing.empty()) return;
    const auto bucket = std::to_string(tokens);
    logger().info("Fetching StyleTTS2 bucket T=" + bucket + " (" + std::to_string(missing.size()) + " bundles)");
    // The repository folder is one component ("styletts2") below the models root.
    const auto base = repoDirectory.parent_path();
    try {
        // The variant is the size after a "t", so 128 tokens ask for "t128", whereas
        // ensureDefaultModels passes no variant.
        ModelHub::download(Repo::styletts2, base, "t" + bucket, {}, DownloadConfig::defaultConfig);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + bucket + " — " + error.what());
    }
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const auto& names = ModelNames::G2P::requiredModels();
    const auto base = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const auto folder = base / folderName(Repo::kokoro);
    if (!TtsRepositoryFiles::allPresent(folder, names)) {
        logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…");
        try {
            ModelHub::download(Repo::kokoro, base, "g2p-only", {}, DownloadConfig::defaultConfig, progressHandler);
        } catch (const std::exception& error) {
            throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
        }
    }
    if (!directory) return;
    // The shared neural model reads only the default root: keep a copy there as well.
    const auto shared = TtsRepositoryFiles::defaultRoot() / folderName(Repo::kokoro);
    // Reached even when nothing was downloaded, since the caller's folder can be complete while
    // the default root is not. The path comparison avoids copying a folder onto itself when the
    // caller passed the default root.
    if (shared != folder && !TtsRepositoryFiles::allPresent(shared, names)) copyMissing(folder, shared, names);
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    const auto folder = TtsRepositoryFiles::defaultRoot() / folderName(Repo::kokoro);
    fs::create_directories(folder);
    try {
        TtsRepositoryFiles::fetchMissing(Repo::kokoro, folder, {lexiconFile}, "", logger());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string(lexiconFile) + ": " + error.what());
    }
    return folder;
}

}  // namespace sonwright

/*
 * Finds or downloads the model and auxiliary files of one repository and loads the models into a
 * bundle. `load` goes through `ensure`, which returns at once when every file is there.
 * `loadAuxWithRepair` is a separate step for the caller, run on a folder that `ensure` has already
 * filled. Both download paths share `ensureAuxAssets`.
 */
#include "sonwright/tts/chatterbox/ChatterboxRepository.hpp"

#include <system_error>

#include "coreml/MLModel.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/chatterbox/ChatterboxBundle.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

namespace sonwright {

namespace fs = std::filesystem;

fs::path ChatterboxRepository::ensure(const std::optional<fs::path>& directory,
                                      const DownloadProgressHandler& progressHandler) const {
    const auto cacheRoot = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const auto repoDir = cacheRoot / folderName(repo);
    auto entries = modelNames;
    entries.insert(entries.end(), auxFiles.begin(), auxFiles.end());
    // One missing entry is enough to start the hub download, even when the rest are present.
    if (TtsRepositoryFiles::allPresent(repoDir, entries)) {
        logger.info(foundMessage + repoDir.string());
        return repoDir;
    }
    logger.info(downloadingMessage);
    // The download is given the cache root, while the files are expected one level down in
    // `repoDir`.
    ModelHub::download(repo, cacheRoot, variant, {}, DownloadConfig::defaultConfig, progressHandler);
    ensureAuxAssets(repoDir);
    return repoDir;
}

void ChatterboxRepository::ensureAuxAssets(const fs::path& repoDir) const {
    TtsRepositoryFiles::fetchMissing(repo, repoDir, auxFiles, assetPrefix, logger);
}

void ChatterboxRepository::load(ChatterboxBundle& bundle, const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) const {
    // The folder is set before any model loads, so a failing load leaves the bundle with its
    // folder and the models assigned so far.
    bundle.repoDir = ensure(directory, progressHandler);
    // CPU and GPU as the family asks; the runtime records the choice and runs on the CPU.
    const auto model = [&](std::size_t index) {
        return coreml::MLModel::load(bundle.repoDir / modelNames.at(index),
                                     {.computeUnits = coreml::MLComputeUnits::cpuAndGPU});
    };
    bundle.prefill = model(0);
    bundle.decode = model(1);
    bundle.flow = model(2);
    bundle.vocoder = model(3);
}

void ChatterboxRepository::loadAuxWithRepair(const fs::path& repoDir, const std::function<void()>& loadAux) const {
    try {
        loadAux();
        return;
    } catch (...) {
        const auto error = std::current_exception();
        const auto description = DownloadError::describe(error);
        // Tested before cancellation, so offline every failure is logged and rethrown with the
        // files left in place.
        if (ModelHub::offlineMode()) {
            logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) throw;
        logger.warning("Aux assets failed to load (" + description + "); re-fetching");
    }
    // The failure does not tell which file is bad, so all of them go; left in place, they would
    // count as present and not be fetched.
    for (const auto& name : auxFiles) {
        std::error_code ignored;
        fs::remove(repoDir / name, ignored);
    }
    ensureAuxAssets(repoDir);
    // Outside the try block, so a second failure reaches the caller. `loadAux` must therefore bear
    // being run again after a partial first run.
    loadAux();
}

}  // namespace sonwright

/*
 * Locates the models root and fills gaps in a repository directory, one file at a time. Both steps
 * rest on the same presence test, which asks whether a name is taken and does not look at the
 * content.
 */
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace sonwright {

namespace fs = std::filesystem;

// symlink_status looks at the link itself and does not follow it, which is why a link with no
// target still counts as present.
bool TtsRepositoryFiles::present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

fs::path TtsRepositoryFiles::defaultRoot() {
    const auto root = TtsCacheDirectory::ensure() / "Models";
    if (!present(root)) fs::create_directories(root);
    return root;
}

void TtsRepositoryFiles::fetchMissing(Repo repo, const fs::path& repoDir, const std::vector<std::string>& files,
                                      const std::string& descriptionPrefix, const AppLogger& logger) {
    for (const auto& name : files) {
        const auto destination = repoDir / name;
        // Present files cost no request, so a call repeated after a failure carries on at the
        // first file still missing.
        if (present(destination)) continue;
        const auto url = ModelRegistry::resolveModel(remotePath(repo), name, "main");
        const auto description = descriptionPrefix + name;
        logger.debug("Fetching " + description + " from " + url);
        AssetDownloader::ensure({.description = description,
                                 .remoteURL = url,
                                 .destinationURL = destination,
                                 .skipIfExists = true,
                                 .transferMode = AssetDownloader::TransferMode::data()},
                                ModelHub::session(), logger);
    }
}

}  // namespace sonwright

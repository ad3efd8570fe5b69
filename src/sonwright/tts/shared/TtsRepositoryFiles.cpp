#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace sonwright {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

}  // namespace

fs::path TtsRepositoryFiles::defaultRoot() {
    const auto root = TtsCacheDirectory::ensure() / "Models";
    if (!present(root)) fs::create_directories(root);
    return root;
}

bool TtsRepositoryFiles::allPresent(const fs::path& repoDir, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
        if (!present(repoDir / entry)) return false;
    }
    return true;
}

void TtsRepositoryFiles::fetchMissing(Repo repo, const fs::path& repoDir, const std::vector<std::string>& files,
                                      const std::string& descriptionPrefix, const AppLogger& logger) {
    for (const auto& name : files) {
        const auto destination = repoDir / name;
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

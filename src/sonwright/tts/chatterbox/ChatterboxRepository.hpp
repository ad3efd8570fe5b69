#pragma once
// The road both Chatterbox bundles take to their files (internal to the family): the cache
// folder, the presence check of the models and auxiliary files, one hub download and a fetch
// of each auxiliary file still missing, the models loaded for CPU and GPU, and the one repair
// of auxiliary files that fail to load. Blocks the calling thread; keeps no state.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"

namespace sonwright {

class AppLogger;
struct ChatterboxBundle;

struct ChatterboxRepository {
    Repo repo;
    std::string assetPrefix;             // names a fetched file in logs and errors: prefix + path
    std::string downloadingMessage;      // logged before the hub download
    std::string foundMessage;            // logged, followed by the folder, when nothing is missing
    std::vector<std::string> modelNames; // prefill, decode, flow and vocoder, in load order
    std::vector<std::string> auxFiles;   // the auxiliary files, in fetch order
    std::optional<std::string> variant;  // of the hub download
    const AppLogger& logger;

    // The repository folder below `directory` (by default the synthesis cache's "Models",
    // created when missing), with every model and auxiliary file present: when any is missing
    // the hub download runs into `directory`, then each auxiliary file still missing is
    // fetched with one GET at the revision "main".
    std::filesystem::path ensure(const std::optional<std::filesystem::path>& directory,
                                 const DownloadProgressHandler& progressHandler) const;

    // ensure(directory, progressHandler) into `bundle`'s folder, then the four models of
    // modelNames loaded from it for CPU and GPU, in order, into `bundle`; errors unwrapped.
    void load(ChatterboxBundle& bundle, const std::optional<std::filesystem::path>& directory,
              const DownloadProgressHandler& progressHandler) const;

    // Runs `loadAux`; when it fails, offline mode logs "Offline mode: aux assets failed to
    // load and re-fetch blocked. <error>" and rethrows, a cancellation is rethrown, and
    // otherwise "Aux assets failed to load (<error>); re-fetching" is logged, the auxiliary
    // files deleted and fetched again, and `loadAux` run a second and last time.
    void loadAuxWithRepair(const std::filesystem::path& repoDir, const std::function<void()>& loadAux) const;

private:
    void ensureAuxAssets(const std::filesystem::path& repoDir) const;
};

}  // namespace sonwright

#pragma once
// What the CTC model set needs of the model hub client: load a repository's named models
// (fetching the repository first when they are missing), purge a broken cache folder, and
// explain a failed load. CtcModels runs its load-with-recovery procedure over these.
//
// `hubClient()` (the default of CtcModels) fetches through ModelHub, whose load already runs
// the one purge-and-retry itself. `local()` loads from disk only: a missing model is
// AsrModelsError.modelNotFound, and its purge leaves the folder alone (nothing could fetch it
// again). Callers that bring their own hub fill in the functions. Plain value; the functions
// must be safe to call from any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/Repo.hpp"

namespace sonwright {

struct CtcModelHub {
    using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

    // Ensures the repository's files under directory/<folder of repo> and returns the named
    // models loaded with `computeUnits`, keyed by file name.
    std::function<Models(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                         coreml::MLComputeUnits computeUnits)>
        loadModelsOnce;
    // Deletes a repository folder that failed to load so that the next load fetches it again.
    std::function<void(const std::filesystem::path& repositoryFolder)> purgeCorruptedCache;
    // Logs what the required files weigh against what is on disk, after a second failure.
    std::function<void(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles)>
        logLoadFailureSizeDiagnosis;
    // Whether fetching again is forbidden.
    std::function<bool()> offlineMode;
    // Whether loadModelsOnce already recovers from a broken cache (then it runs once only).
    bool recoversItself = false;

    static CtcModelHub hubClient();
    static CtcModelHub local();
};

}  // namespace sonwright

#pragma once
// Repair of Kokoro caches filled with legacy stage bundles, compiled before the models carried
// flexible-shape metadata (the text "[FlexibleShapeInformation =" in the bundle's "model.mil").
// Each legacy bundle is moved aside (its folder name + ".pre-flexible-shape-migration", in the
// same repository folder), the repository is downloaded again, the new bundles are checked,
// and only then are the old ones deleted; on any failure the old bundles are put back. A
// repair cut short by a crash is finished or undone by the next one.
//
//     RozuriZivModelCacheMigrationCoordinator::shared().repairIfNeeded(
//         Repo::rozuriZiv, modelsFolder, modelsFolder / folderName(Repo::rozuriZiv));
//
// One repair runs at a time: the shared coordinator holds its lock for the whole repair, the
// download included, and an advisory lock on a file in the models folder keeps two processes
// from repairing one cache at once.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct RozuriZivModelCompatibility {
    RozuriZivModelCompatibility() = delete;

    // The 27 bytes whose presence in "model.mil" marks a bundle with flexible-shape metadata.
    static constexpr std::string_view flexibleShapeAttribute = "[FlexibleShapeInformation =";

    // Whether `bundle`/"model.mil" can be read and holds the attribute anywhere (it is read in
    // bounded chunks). A missing or unreadable file counts as lacking it; the error is dropped.
    static bool hasFlexibleShapeInformation(const std::filesystem::path& bundle);

    // The names of `modelNames` for which something exists at `folder`/name that lacks the
    // attribute, ascending by code point. A name with nothing on disk is not listed.
    static std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                                      const std::set<std::string>& modelNames);
};

class RozuriZivModelCacheMigrationCoordinator {
public:
    // Appended to a bundle's folder name while it waits to be replaced.
    static constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";
    // The advisory lock file, in the models folder.
    static constexpr std::string_view lockFileName = ".rozuriziv-cache-migration.lock";

    // The one coordinator of the process.
    static RozuriZivModelCacheMigrationCoordinator& shared();

    // Finishes or undoes an interrupted repair of `repoDirectory`, then replaces its legacy
    // stage bundles: moves them aside, downloads `repo` into `modelsDirectory` (the folder
    // holding the repository folders; `progressHandler` sees only this download), checks the
    // new bundles and removes the backups. Returns at once, touching nothing, when the
    // repository folder does not exist. Throws the recovery's or a move's file error, the
    // download's error (DownloadError and the hub's others), or RozuriZivError downloadFailed
    // when a replacement still lacks the metadata; after a failure the old bundles are back.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {});

    RozuriZivModelCacheMigrationCoordinator(const RozuriZivModelCacheMigrationCoordinator&) = delete;
    RozuriZivModelCacheMigrationCoordinator& operator=(const RozuriZivModelCacheMigrationCoordinator&) = delete;

private:
    RozuriZivModelCacheMigrationCoordinator();

    void repairLocked(Repo repo, const std::filesystem::path& modelsDirectory,
                      const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler);
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::set<std::string>& modelNames);
    // Puts the backups of `moved` back, last first; logs failures and never throws.
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) noexcept;

    std::mutex mutex_;
    AppLogger logger_;
};

}  // namespace sonwright

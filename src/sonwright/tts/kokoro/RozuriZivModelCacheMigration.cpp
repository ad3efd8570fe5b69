#include "sonwright/tts/kokoro/RozuriZivModelCacheMigration.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/ScopeExit.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

fs::path backupOf(const fs::path& folder, const std::string& name) {
    return folder / (name + std::string(RozuriZivModelCacheMigrationCoordinator::backupSuffix));
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string describe(const std::exception& error) { return error.what(); }

// Whether `text` holds the attribute. Anchored on its "F", a byte program text rarely has
// (operation and type names are lower case), so the scan runs at memchr's speed; a general
// substring search is several times slower on text full of "[" and " =".
bool containsAttribute(std::string_view text) {
    constexpr auto attribute = RozuriZivModelCompatibility::flexibleShapeAttribute;
    static_assert(attribute[1] == 'F');
    if (text.size() < attribute.size()) return false;
    const char* at = text.data() + 1;
    const char* const last = text.data() + text.size() - attribute.size() + 1;  // last place of the "F"
    while (at <= last) {
        const auto* found = static_cast<const char*>(std::memchr(at, 'F', static_cast<std::size_t>(last - at) + 1));
        if (found == nullptr) return false;
        if (std::memcmp(found - 1, attribute.data(), attribute.size()) == 0) return true;
        at = found + 1;
    }
    return false;
}

// Holds an exclusive advisory lock on `path` (created when missing) until it ends.
class FileLock {
public:
    explicit FileLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw fs::filesystem_error("cannot open the cache lock", path, std::error_code(errno, std::generic_category()));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd_);
            throw fs::filesystem_error("cannot lock the cache", path, std::error_code(error, std::generic_category()));
        }
    }
    ~FileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

bool RozuriZivModelCompatibility::hasFlexibleShapeInformation(const fs::path& bundle) {
    // Read in chunks through one reused buffer rather than mapped: faulting in the pages of
    // a mapping costs several times a read of the same bytes, and the scan runs before every
    // model load. Memory stays bounded however large the program is.
    const int fd = ::open((bundle / "model.mil").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const platform::ScopeExit closeFile([fd] { ::close(fd); });
    constexpr std::size_t chunk = 256 * 1024;
    constexpr std::size_t overlap = flexibleShapeAttribute.size() - 1;  // an attribute across two chunks
    thread_local std::vector<char> buffer(chunk + overlap);
    std::size_t kept = 0;
    while (true) {
        const auto got = ::read(fd, buffer.data() + kept, chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // the end, or unreadable (a folder named "model.mil" too)
        const auto total = kept + static_cast<std::size_t>(got);
        if (containsAttribute({buffer.data(), total})) return true;
        kept = std::min(total, overlap);
        std::memmove(buffer.data(), buffer.data() + total - kept, kept);
    }
}

std::vector<std::string> RozuriZivModelCompatibility::existingBundlesRequiringMigration(
    const fs::path& folder, const std::set<std::string>& modelNames) {
    std::vector<std::string> legacy;  // a std::set iterates in ascending byte order
    for (const auto& name : modelNames) {
        if (existsAt(folder / name) && !hasFlexibleShapeInformation(folder / name)) legacy.push_back(name);
    }
    return legacy;
}

RozuriZivModelCacheMigrationCoordinator::RozuriZivModelCacheMigrationCoordinator()
    : logger_("RozuriZivModelCacheMigration") {}

RozuriZivModelCacheMigrationCoordinator& RozuriZivModelCacheMigrationCoordinator::shared() {
    static RozuriZivModelCacheMigrationCoordinator coordinator;
    return coordinator;
}

void RozuriZivModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler) {
    // A repair never removes the repository folder, so without one there is nothing to
    // recover or replace, here or in another process.
    std::error_code error;
    if (!fs::is_directory(repoDirectory, error)) return;
    // Held through the download: a second repair entering meanwhile would take this one's
    // backups for an interrupted migration and restore them under it.
    std::lock_guard lock(mutex_);
    const FileLock fileLock(modelsDirectory / lockFileName);
    repairLocked(repo, modelsDirectory, repoDirectory, progressHandler);
}

void RozuriZivModelCacheMigrationCoordinator::repairLocked(Repo repo, const fs::path& modelsDirectory,
                                                           const fs::path& repoDirectory,
                                                           const DownloadProgressHandler& progressHandler) {
    const auto modelNames = ModelNames::RozuriZiv::requiredCoreMLModels();
    recoverInterruptedMigration(repoDirectory, modelNames);
    const auto legacy = RozuriZivModelCompatibility::existingBundlesRequiringMigration(repoDirectory, modelNames);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(legacy));

    std::vector<std::string> moved;
    for (const auto& name : legacy) {
        try {
            fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            rollback(moved, repoDirectory);
            throw;
        }
        moved.push_back(name);
    }

    try {
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillLegacy;
    for (const auto& name : moved) {
        if (!RozuriZivModelCompatibility::hasFlexibleShapeInformation(repoDirectory / name)) stillLegacy.push_back(name);
    }
    if (!stillLegacy.empty()) {
        rollback(moved, repoDirectory);
        throw RozuriZivError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillLegacy));
    }

    for (const auto& name : moved) {
        const auto backup = backupOf(repoDirectory, name);
        try {
            fs::remove_all(backup);
        } catch (const std::exception& failure) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " +
                            describe(failure));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void RozuriZivModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const std::set<std::string>& modelNames) {
    for (const auto& name : modelNames) {
        const auto backup = backupOf(folder, name);
        if (!existsAt(backup)) continue;
        const auto bundle = folder / name;
        if (RozuriZivModelCompatibility::hasFlexibleShapeInformation(bundle)) {
            // The earlier repair had its replacement in place: only its backup is left.
            try {
                fs::remove_all(backup);
            } catch (const std::exception& failure) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                describe(failure));
            }
            continue;
        }
        if (existsAt(bundle)) fs::remove_all(bundle);
        fs::rename(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void RozuriZivModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved,
                                                       const fs::path& folder) noexcept {
    for (auto name = moved.rbegin(); name != moved.rend(); ++name) {
        const auto bundle = folder / *name;
        const auto backup = backupOf(folder, *name);
        try {
            if (existsAt(bundle)) fs::remove_all(bundle);
        } catch (const std::exception& failure) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + describe(failure));
            continue;
        }
        try {
            if (existsAt(backup)) fs::rename(backup, bundle);
        } catch (const std::exception& failure) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + describe(failure));
        }
    }
}

}  // namespace sonwright

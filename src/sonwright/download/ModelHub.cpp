/*
 * Turns a hub listing into files on disk, either one after another for a whole repository or
 * through a pool of workers for one subdirectory. Both paths refuse to run offline, list the tree
 * through a filter, map the entries to checked destinations, prepare the folder for the revision
 * and only then transfer. That order matters: preparing may empty the folder, so a listing that
 * fails must throw before it. The include rules decide what is listed, and the planning step
 * decides where each entry may land. The remaining functions fetch single resources or delete
 * cache folders.
 */
#include "sonwright/download/ModelHub.hpp"

#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/UserFolders.hpp"
#include "sonwright/download/ConcurrentProgress.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/ProgressReporter.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

std::optional<std::string> subPathOf(Repo repo) {
    const auto sub = subPath(repo);
    return sub ? std::optional<std::string>(std::string(*sub)) : std::nullopt;
}

// Matches a bundle folder itself by its ending and anything inside it by the extension followed by
// a slash. "a.mlmodelc" and "a.mlmodelc/weights/w.bin" match, "a.mlmodelc.json" does not.
bool isBundlePath(const std::string& path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
           path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A size of zero or below adds nothing, so byte totals never shrink.
std::int64_t positive(std::int64_t size) { return size > 0 ? size : 0; }

struct PlannedFile {
    RemoteFile file;
    fs::path destination;
};

// Names no Linux file system stores: one component past NAME_MAX bytes, counting the
// ".partial.etag" that the last one carries while it downloads.
bool fitsFileSystem(const std::string& local) {
    constexpr std::size_t nameMax = NAME_MAX;
    // The suffix is 13 bytes, so with a NAME_MAX of 255 the file name may use 242 bytes while a
    // folder name may use all 255.
    constexpr std::size_t sideSuffix = std::string_view(".partial.etag").size();
    std::size_t start = 0;
    while (true) {
        const auto slash = local.find('/', start);
        const auto length = (slash == std::string::npos ? local.size() : slash) - start;
        if (slash == std::string::npos) return length + sideSuffix <= nameMax;
        if (length > nameMax) return false;
        start = slash + 1;
    }
}

// A listing that cannot be laid out on disk as it stands fails before any file is fetched,
// naming the entry: otherwise a file would be replaced by a folder of the same name (or the
// other way round) halfway through, or the file system would refuse it with a path dump.
void refuseUnstorable(const std::vector<PlannedFile>& planned, const std::vector<std::string>& locals) {
    // Collects every parent of every file: "a/b/c" adds "a" and "a/b". All parents must be known
    // before the check below, since the conflicting entry may come later in the listing.
    std::unordered_set<std::string> folders;
    for (const auto& local : locals) {
        for (auto slash = local.find('/'); slash != std::string::npos; slash = local.find('/', slash + 1)) {
            folders.insert(local.substr(0, slash));
        }
    }
    // `planned` and `locals` run in parallel, so the same index gives the listed path for the
    // message and the local path for the test.
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (!fitsFileSystem(locals[i])) {
            throw DownloadError::invalidPath(planned[i].file.path, "a name in it is longer than the " +
                                                                       std::to_string(NAME_MAX) +
                                                                       " bytes the file system allows");
        }
        // Listing both "x" and "x/y" ends here, because "x" is a file and also a parent.
        if (folders.contains(locals[i])) {
            throw DownloadError::invalidPath(planned[i].file.path,
                                             "listed as a file and also as a folder holding other files");
        }
    }
}

// The listing is untrusted: every destination must stay below `folder`, must not shadow the
// download's own side files, and each is fetched once.
std::vector<PlannedFile> planDestinations(const std::vector<RemoteFile>& files, const fs::path& folder,
                                          const std::optional<std::string>& subPath, bool stripSubPath) {
    std::vector<PlannedFile> planned;
    std::vector<std::string> locals;
    std::unordered_set<std::string> seen;
    for (const auto& file : files) {
        std::string local = file.path;
        // With sub-path "v2", "v2/a.json" becomes "a.json". Files found at the repository top
        // carry no such prefix and keep their path.
        if (stripSubPath && subPath && local.starts_with(*subPath + "/")) local = local.substr(subPath->size() + 1);
        // The marker is reserved only directly in the folder, the two partial-file endings at any
        // depth.
        const bool sideFile = local == ModelCache::revisionMarkerName || local.ends_with(".partial") ||
                              local.ends_with(".partial.etag");
        // This must come before the join below: appending an absolute path to an fs::path replaces
        // the folder, and ".." would climb out of it.
        if (!ModelCache::isSafeRelativePath(file.path) || !ModelCache::isSafeRelativePath(local) || sideFile) {
            ModelHub::logger().warning("Skipping unsafe listed path \"" + file.path + "\"");
            continue;
        }
        // Duplicates are judged by destination, not by listed path. With the prefix stripped,
        // "v2/a.json" and a top-level "a.json" would be the same file, and the first one listed
        // wins.
        if (!seen.insert(local).second) {
            ModelHub::logger().warning("Listed path \"" + file.path + "\" appears more than once; fetching it once");
            continue;
        }
        planned.push_back({file, folder / local});
        // Moved only after the destination was built from it, and pushed together with `planned`
        // so the two lists stay aligned.
        locals.push_back(std::move(local));
    }
    refuseUnstorable(planned, locals);
    return planned;
}

}  // namespace

const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }

void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

const platform::HttpSessionConfiguration& ModelHub::session() { return HFClient::session(); }

// ---- File selection -------------------------------------------------------------------

std::vector<std::string> ModelHub::includePatterns(const std::optional<std::string>& subPath, const NameSet& names) {
    std::vector<std::string> patterns;
    // The trailing slash makes a prefix test stop at a whole name: "vad.mlmodelc/" matches what
    // lies in that bundle but not "vad.mlmodelc2/x".
    for (const auto& name : names) patterns.push_back((subPath ? *subPath + "/" : std::string()) + name + "/");
    return patterns;
}

// Builds the filter asked about each path: for a directory the answer means whether to walk into
// it, for a file whether to fetch it. The sub-path and patterns are owned by the returned
// function, so it may outlive the arguments.
HFTreeLister::IncludeFilter ModelHub::repoIncludeRule(std::optional<std::string> subPath,
                                                      std::vector<std::string> patterns) {
    return [subPath = std::move(subPath), patterns = std::move(patterns)](const std::string& path, bool isDirectory) {
        const auto any = [&patterns](auto&& test) {
            for (const auto& p : patterns) {
                if (test(p)) return true;
            }
            return false;
        };
        const auto within = [&path](const std::string& p) { return path.starts_with(p); };
        // True for the ancestors of a pattern and for the pattern's own folder: "a" and
        // "a/b.mlmodelc" both lead to "a/b.mlmodelc/". Without it the walk would stop before
        // reaching a nested bundle.
        const auto leadsTo = [&path](const std::string& p) { return p.starts_with(path + "/"); };
        if (isDirectory) {
            if (!subPath) return patterns.empty() || any(within) || any(leadsTo);
            // Inside a sub-path, a bundle that is not required is not walked at all. Other folders
            // there are entered, since they may hold loose configuration files.
            if (isBundlePath(path) && !patterns.empty()) {
                return any([&path](const std::string& p) { return (path + "/").starts_with(p); }) || any(leadsTo);
            }
            return path == *subPath || path.starts_with(*subPath + "/") || any(within) || any(leadsTo);
        }
        if (!subPath) {
            // The equality test admits a required plain file: "vocab.bin" has the pattern
            // "vocab.bin/", which the prefix test alone could never match.
            if (patterns.empty() || any(within) || any([&path](const std::string& p) { return p == path + "/"; })) {
                return true;
            }
            return path.ends_with(".json") || path.ends_with(".txt");
        }
        if (!path.starts_with(*subPath + "/")) return false;
        if (patterns.empty() || any(within)) return true;
        // Must precede the extension test, otherwise the ".json" and ".bin" files inside an
        // unwanted bundle would be let through.
        if (isBundlePath(path)) return false;
        return path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin");
    };
}

// Compares by last component only, so a required "x/vocab.json" counts as found when any listed
// file is called "vocab.json". Bundles are passed over because a listing of files shows their
// contents, not the folder name as a last component.
ModelHub::NameSet ModelHub::missingNamesForRootFallback(const std::vector<RemoteFile>& listed,
                                                        const NameSet& required) {
    std::set<std::string> listedNames;
    for (const auto& file : listed) listedNames.insert(lastComponent(file.path));
    NameSet missing;
    for (const auto& name : required) {
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        if (!listedNames.contains(lastComponent(name))) missing.insert(name);
    }
    return missing;
}

HFTreeLister::IncludeFilter ModelHub::rootFallbackRule(NameSet missing) {
    return [missing = std::move(missing)](const std::string& path, bool isDirectory) {
        return !isDirectory && missing.contains(lastComponent(path));
    };
}

// ---- Repository download --------------------------------------------------------------

void ModelHub::download(Repo repo, const fs::path& to, std::optional<std::string> variant,
                        const NameSet& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler, const SessionConfiguration& configuration,
                        std::stop_token stop) {
    const auto folder = folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
    logger().info("Downloading " + folder + " from HuggingFace...");
    const auto listingSession = configuration ? *configuration : HFClient::session();

    const auto repoFolder = to / folder;
    const auto remote = remotePath(repo);
    // One mapped revision serves the listing, the marker and the transfers, so they agree. The
    // qualifier is needed because the variable being declared already hides the function of the
    // same name in its own initializer.
    const auto revision = ModelRegistry::mapRevision(remote, sonwright::revision(repo));
    auto required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const auto subPath = subPathOf(repo);
    const ProgressReporter reporter{progressHandler, 0.5};
    reporter.reportListing();

    const auto fetcher = HFTreeLister::fetch(listingSession, stop);
    auto listed = HFTreeLister::listTree(remote, revision, subPath.value_or(""),
                                         repoIncludeRule(subPath, includePatterns(subPath, required)), fetcher);
    // The second listing is requested only when a required plain file was absent from the
    // sub-path. Its entries are appended after the first ones, so they lose any clash over a
    // destination.
    if (subPath) {
        if (auto missing = missingNamesForRootFallback(listed, required); !missing.empty()) {
            auto top = HFTreeLister::listTree(remote, revision, "", rootFallbackRule(std::move(missing)), fetcher);
            listed.insert(listed.end(), top.begin(), top.end());
        }
    }
    // Planned before the folder is prepared, so a refused listing leaves the existing files as
    // they were.
    const auto planned = planDestinations(listed, repoFolder, subPath, true);

    ModelCache::prepareForDownload(repoFolder, revision);
    const int n = static_cast<int>(planned.size());
    logger().info("Found " + std::to_string(n) + " files to download");
    std::int64_t totalBytes = 0;
    for (const auto& entry : planned) totalBytes += positive(entry.file.size);
    std::int64_t doneBytes = 0;

    for (int k = 1; k <= n; ++k) {
        const auto& [file, destination] = planned[static_cast<std::size_t>(k - 1)];
        // `doneBytes` covers the files before this one and k - 1 is their number, which gives the
        // live callback its starting point.
        const auto onBytes = reporter.liveBytesCallback(doneBytes, totalBytes, k - 1, n);
        const auto outcome = FileDownloader::ensure(file, remote, destination, revision, repoFolder, config,
                                                    configuration, onBytes.value_or(ByteProgressCallback{}), stop);
        // Counted before the skip below so that files already on disk still move the total. With
        // sizes 10, 20 and 30 and the first present, the second file starts at 10 and reports 30
        // of 60.
        doneBytes += positive(file.size);
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        if (k % 10 == 0 || k == n) logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
        reporter.reportDownload(k, n, doneBytes, totalBytes);
    }

    // The loop sees only listed files, so a required name that the hub never listed is noticed
    // only here.
    ModelCache::verifyModelsPresent(repoFolder, required);
    logger().info("Downloaded all required models for " + folder);
}

void ModelHub::downloadSubdirectory(Repo repo, std::string_view subdirectory, const fs::path& to,
                                    const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                    const SkipPredicate& shouldSkip, const SessionConfiguration& configuration,
                                    std::stop_token stop) {
    const auto folder = folderName(repo);
    const std::string directory(subdirectory);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + "/" + directory + ")");
    // The folder below is emptied on a revision change: it must be a folder of its own
    // below `to`, never `to` or anything above it.
    if (!ModelCache::isSafeRelativePath(directory)) {
        throw DownloadError::invalidPath(directory, "a subdirectory must be relative, non-empty and free of \"..\"");
    }
    const auto listingSession = configuration ? *configuration : HFClient::session();
    const ProgressReporter reporter{progressHandler, 1.0};
    reporter.reportListing();
    const auto remote = remotePath(repo);
    const auto revision = ModelRegistry::mapRevision(remote, sonwright::revision(repo));

    // Holds `shouldSkip` by reference, which is fine as long as the filter is used only during
    // this call. Without a predicate everything is kept.
    auto include = [&shouldSkip](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); };
    const auto listed =
        HFTreeLister::listTree(remote, revision, directory, include, HFTreeLister::fetch(listingSession, stop));
    // The prefix is kept, so entries land at their full repository path below `to`, and thus
    // within the folder prepared next.
    const auto planned = planDestinations(listed, to, std::nullopt, false);

    ModelCache::prepareForDownload(to / directory, revision);
    const int n = static_cast<int>(planned.size());
    logger().info("Found " + std::to_string(n) + " files in " + directory);
    std::int64_t totalBytes = 0;
    for (const auto& entry : planned) totalBytes += positive(entry.file.size);
    // With no files, no worker will ever report, so completion is announced at once.
    if (progressHandler) progressHandler({n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});
    const auto progress = std::make_shared<ConcurrentProgress>(reporter, totalBytes, n);

    // A sliding window: each worker takes the next file when its previous one succeeded; the
    // first failure stops the others (their transfers end as cancellations) and is thrown.
    std::stop_source cancelAll;
    // A stop requested before this point runs the callback right here, and the workers then take
    // no file. Declared after `cancelAll`, it is destroyed first and cannot reach a dead source.
    std::stop_callback forward(stop, [&cancelAll] { cancelAll.request_stop(); });
    std::atomic<int> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto worker = [&] {
        while (!cancelAll.stop_requested()) {
            // The atomic increment gives each index to exactly one worker. The counter may run
            // past `n`, which is how the workers learn that the list is used up.
            const int i = next.fetch_add(1);
            if (i >= n) return;
            const auto& [file, destination] = planned[static_cast<std::size_t>(i)];
            try {
                std::optional<ByteProgressCallback> onBytes;
                // Live bytes are reported only for a file of known size; others count only when
                // finished.
                if (file.size > 0) onBytes = progress->liveBytesCallback(i);
                const auto outcome =
                    FileDownloader::ensure(file, remote, destination, revision, std::nullopt, config, configuration,
                                           onBytes.value_or(ByteProgressCallback{}), cancelAll.get_token());
                const int c = progress->fileFinished(i, positive(file.size));
                if (outcome != FileDownloader::Outcome::alreadyPresent && (c % 5 == 0 || c == n)) {
                    logger().info("Downloaded " + std::to_string(c) + "/" + std::to_string(n) + " " + directory +
                                  " files");
                }
            } catch (...) {
                std::lock_guard lock(failureMutex);
                // Catching everything is required, since an exception leaving a thread ends the
                // process. The failure is stored before the stop is requested, so the
                // cancellations this causes in other workers cannot take its place.
                if (!failure) failure = std::current_exception();
                cancelAll.request_stop();
                return;
            }
        }
    };
    // A setting of zero or less still gives one worker, and there are never more workers than
    // files: 3 files with a limit of 8 start 3, and no files start none.
    const int width = std::min(n, std::max(1, config.maxConcurrentFiles));
    {
        // The inner scope joins the threads as the vector is destroyed. After it, `failure` can be
        // read without the mutex and the locals the workers refer to are still alive.
        std::vector<std::jthread> workers;
        for (int w = 0; w < width; ++w) workers.emplace_back(worker);
    }
    if (failure) std::rethrow_exception(failure);
    // A stop that arrives between two files ends the loops without an exception, so it has to be
    // turned into one here or a partial download would pass as complete.
    if (stop.stop_requested()) throw CancellationError();
    logger().info("Downloaded " + directory + " from " + folder);
}

// ---- Single files and cache clearing ----------------------------------------------------

std::string ModelHub::fetchFile(const std::string& url, std::string_view description, int maxAttempts,
                                double minBackoff, const DownloadConfig& config, std::stop_token stop) {
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, config, stop);
}

HFTreeLister::Page ModelHub::fetchWithAuth(const std::string& url, const DownloadConfig& config,
                                           std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    // The first call builds a fetcher bound to the session, stop token and size limit; the second
    // runs it once for this address.
    return HFTreeLister::fetch(HFClient::session(), stop, config.maxInMemoryBytes)(url);
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    const auto folder = folderName(repo);
    if (folder.empty()) return;  // never the caller's root itself
    std::error_code ignored;
    fs::remove_all(directory / folder, ignored);
}

void ModelHub::clearAllCaches() {
    std::error_code ignored;
    // Errors are discarded for each folder separately, so the second removal is attempted whatever
    // happened to the first.
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
    fs::remove_all(platform::UserFolders::cacheHome() / "sonwright", ignored);
    logger().info("All model caches cleared");
}

}  // namespace sonwright

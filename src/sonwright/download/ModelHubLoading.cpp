// The load side of ModelHub: cache check, download of what is missing, loading, and the one
// purge-and-download-again recovery.

#include <charconv>
#include <chrono>

#include "coreml/MLModelError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/ProgressReporter.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

using NameSet = ModelHub::NameSet;
using FileTest = std::vector<std::string> (*)(const fs::path&, const NameSet&);

// The cache checks and the size diagnosis both take the revision from here, so a folder is judged
// and the remote tree listed at the same mapped revision.
std::string expectedRevision(Repo repo) { return ModelRegistry::mapRevision(remotePath(repo), revision(repo)); }

// ["a", "b"]
std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// A folder filled at another revision counts as holding none of the names.
std::vector<std::string> cacheCheck(const fs::path& folder, const std::string& revision, const NameSet& names,
                                    FileTest test) {
    // A folder without a stored revision takes the same path as one with another revision: the
    // test is not run and all names come back as missing, even if files with those names exist.
    const auto stored = ModelCache::storedRevision(folder);
    if (stored && *stored == revision) return test(folder, names);
    return {names.begin(), names.end()};
}

// The type behind an exception pointer can be seen only by throwing it again and catching it. The
// pointer must not be null, which holds here because it comes from current_exception inside a
// handler.
bool isUnsupportedByRuntime(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const coreml::MLModelError& e) {
        return e.kind() == coreml::MLModelError::Kind::unsupportedOperation;
    } catch (...) {
        return false;
    }
}

// Whether a first failure earns the purge and the second attempt; logs the decision.
bool shouldRecover(const std::exception_ptr& error) {
    const auto& logger = ModelHub::logger();
    const auto description = DownloadError::describe(error);
    // Offline comes first because a purge would delete files that cannot be fetched again in this
    // mode.
    if (ModelHub::offlineMode()) {
        logger.warning("Offline mode: load failed and re-download blocked. " + description);
        return false;
    }
    if (RetryPolicy::isCancellation(error)) {
        logger.info("Load cancelled; preserving model cache. " + description);
        return false;
    }
    // Tested before the purge is granted, since deleting here would throw away what an interrupted
    // download has already stored.
    if (RetryPolicy::isRetryable(error)) {
        logger.warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return false;
    }
    // The files are whole; the runtime cannot run them. Fetching them again cannot help.
    if (isUnsupportedByRuntime(error)) {
        logger.warning("Load failed because the model runtime does not support the model; preserving model cache. " +
                       description);
        return false;
    }
    // Every error not sorted out above is treated as a damaged cache, so true costs the caller the
    // repository folder and a new download.
    logger.warning("First load failed: " + description);
    logger.info("Deleting cache and re-downloading\u2026");
    return true;
}

// Writes two fixed decimals whatever the locale, so 12.3456 becomes "12.35". A value too long for
// the 64-character buffer yields "0.00".
std::string milliseconds(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return error == std::errc() ? std::string(buffer, end) : std::string("0.00");
}

}  // namespace

// Runs load at most twice, each time after prepare has settled the files. The callback returns
// nothing, so its results must go through what it captures, and it must cope with being run again
// after throwing partway. When both attempts fail, the caller sees the second error.
void ModelHub::loadWithRecoveryErased(Repo repo, const fs::path& directory, const NameSet& requiredFiles,
                                      std::optional<std::string> variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler,
                                      const std::function<void()>& load) {
    SystemInfo::logOnce(logger());
    const auto folder = folderName(repo);
    const auto repoFolder = directory / folder;
    const auto revision = expectedRevision(repo);
    NameSet extra;
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    // Only names outside the standard set go to download as extras. With a standard set of A and B
    // and a request for B and C, extra holds just C.
    for (const auto& name : requiredFiles) {
        if (!standard.contains(name)) extra.insert(name);
    }

    // Runs once before each attempt. After a purge the same check finds the names missing and
    // downloads them, so no separate forced download is needed.
    const auto prepare = [&] {
        const auto missing = cacheCheck(repoFolder, revision, requiredFiles, &ModelCache::incompleteFiles);
        if (missing.empty()) {
            logger().info("Found " + folder + " locally, no download needed");
            return;
        }
        if (offlineMode()) {
            logger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " +
                           listText(missing));
            throw DownloadError::modelMissing(folder, missing, repoFolder);
        }
        logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + listText(missing));
        download(repo, directory, variant, extra, config, progressHandler);
    };

    // Stands outside the try block, so a failed check or download goes straight to the caller
    // without a purge; here only a failure of load can start the recovery.
    prepare();
    std::exception_ptr first;
    try {
        load();
        return;
    } catch (...) {
        first = std::current_exception();
    }
    if (!shouldRecover(first)) std::rethrow_exception(first);
    ModelCache::purgeCorruptedCache(repoFolder);
    prepare();
    try {
        load();
        return;
    } catch (...) {
        const auto second = std::current_exception();
        // Skipped for a cancelled load, where a remote listing would only hold up the caller's
        // stop.
        if (!RetryPolicy::isCancellation(second)) logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        std::rethrow_exception(second);
    }
}

// One full attempt without recovery: check, download if needed, then load in the order of
// modelNames. An exception drops the models loaded so far, and loadModels decides whether to try
// again.
ModelHub::Models ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                          const fs::path& directory, coreml::MLComputeUnits computeUnits,
                                          const std::optional<std::string>& variant, const DownloadConfig& config,
                                          const DownloadProgressHandler& progressHandler) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const auto folder = folderName(repo);
    const auto repoFolder = directory / folder;
    const auto revision = expectedRevision(repo);
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    NameSet extra;
    for (const auto& name : modelNames) {
        if (!standard.contains(name)) extra.insert(name);
    }
    // The check covers more than what is loaded: standard files that modelNames leaves out must be
    // present as well, while the loop below opens just the names asked for.
    NameSet names = standard;
    names.insert(extra.begin(), extra.end());
    const ProgressReporter reporter{progressHandler, 0.5};

    const auto missing = cacheCheck(repoFolder, revision, names, &ModelCache::missingModels);
    if (!missing.empty() && offlineMode()) {
        logger().error("Offline mode: required models missing at " + repoFolder.string() + ": " + listText(missing));
        throw DownloadError::modelMissing(folder, missing, repoFolder);
    }
    if (!missing.empty()) {
        logger().info("Models not found in cache at " + repoFolder.string());
        download(repo, directory, variant, extra, config, progressHandler);
    } else {
        logger().info("Found " + folder + " locally, no download needed");
        reporter.reportDownload(0, 0, 0, 0);
    }

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    Models models;
    const int n = static_cast<int>(modelNames.size());
    // Progress gets the zero-based index and the total, so three models report 0, 1 and 2 out of
    // 3. With no names the loop is skipped, the end is still reported and an empty result
    // returned.
    for (int i = 0; i < n; ++i) {
        const auto& name = modelNames[static_cast<std::size_t>(i)];
        const auto bundle = repoFolder / name;
        ModelCache::validateCompiledModelLayout(bundle, name);
        reporter.reportCompiling(name, i, n);
        const auto started = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(bundle, configuration);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        models[name] = std::move(model);
        logger().info("Compiled model " + name + " in " + milliseconds(elapsed.count()) +
                      " ms :: " + SystemInfo::summary());
    }
    reporter.reportFinished();
    return models;
}

// The try block holds the whole attempt, so a failed download or layout check can lead to the
// purge as well as a failed model load, provided shouldRecover allows it.
ModelHub::Models ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                      const fs::path& directory, coreml::MLComputeUnits computeUnits,
                                      std::optional<std::string> variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler) {
    SystemInfo::logOnce(logger());
    std::exception_ptr first;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        first = std::current_exception();
    }
    if (!shouldRecover(first)) std::rethrow_exception(first);
    ModelCache::purgeCorruptedCache(directory / folderName(repo));
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) {
            auto names = ModelNames::getRequiredModelNames(repo, variant);
            names.insert(modelNames.begin(), modelNames.end());
            logLoadFailureSizeDiagnosis(repo, directory, names);
        }
        std::rethrow_exception(second);
    }
}

// Compares local files with the sizes in the remote listing and only logs the outcome. A failed
// listing is caught here, so that the load error held by the caller is still the one that gets
// thrown.
void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const NameSet& requiredFiles) {
    if (offlineMode()) return;
    const auto folder = folderName(repo);
    const auto repoFolder = directory / folder;
    const auto sub = subPath(repo);
    std::vector<std::string> remotePaths;
    // Remote paths carry the repository's sub-path while required names do not: with sub-path "s",
    // "A.mlmodelc" becomes "s/A.mlmodelc".
    for (const auto& name : requiredFiles) remotePaths.push_back(sub ? std::string(*sub) + "/" + name : name);
    // Accepts a path that is a wanted name, lies inside one, or is a folder on the way to one. For
    // "s/A.mlmodelc" it admits the folder "s" and the file "s/A.mlmodelc/x.bin"; the added slash
    // keeps out "s/A.mlmodelc2".
    const auto include = [&remotePaths](const std::string& path, bool isDirectory) {
        for (const auto& remote : remotePaths) {
            if (path == remote || path.starts_with(remote + "/")) return true;
            if (isDirectory && remote.starts_with(path + "/")) return true;
        }
        return false;
    };
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(remotePath(repo), expectedRevision(repo), std::string(sub.value_or("")), include,
                                        HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
        logger().warning("Load-failure size diagnosis unavailable: " + DownloadError::describe(std::current_exception()));
        return;
    }
    const auto undersized = ModelCache::undersizedFiles(
        listed, repoFolder, sub ? std::optional<std::string>(std::string(*sub)) : std::nullopt);
    if (!undersized.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < undersized.size(); ++i) joined += (i > 0 ? ", " : "") + undersized[i];
        logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + folder +
                       " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                       "clear it (ModelHub.clearCache) and re-download: " +
                       joined);
        return;
    }
    logger().error("Load still failing but all " + std::to_string(listed.size()) + " required " + folder +
                   " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
                   "cannot fix this. The model likely cannot run on this hardware/OS (see issue #828); try a "
                   "different precision or variant.");
}

}  // namespace sonwright

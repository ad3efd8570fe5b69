#pragma once
// Fetches model repositories from the hub into the local cache and loads them.
//
//   ModelHub::download(Repo::parakeetV3, modelsRoot);                  // files into modelsRoot/<folder>
//   auto models = ModelHub::loadModels(Repo::vad, {"silero-vad.mlmodelc"}, modelsRoot);
//   auto value = ModelHub::loadWithRecovery(repo, modelsRoot, required, {}, config, {},
//                                           [&] { return loadMyModels(folder); });
//
// The repository download lists the repository (filtered to the family's files), prepares
// the folder for the revision, then fetches one missing file after another through the
// resumable FileDownloader and checks that every required name arrived. Every listed path
// must stay inside the repository folder; unsafe ones are dropped with a warning and
// duplicates are fetched once. Loading checks the cache, downloads what is missing, loads,
// and after a failure that re-downloading can cure purges the repository folder, downloads
// it again and loads a second and last time. Offline, a cancellation, a transient network
// error or a model the runtime cannot run never purge the cache.
//
// Every operation blocks the calling thread; cancellable ones take a std::stop_token. They
// take no lock and do not coordinate two calls on one repository folder: load a repository
// from one place at a time. The offline switch is process-wide configuration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLModel.hpp"
#include "platform/HttpMessage.hpp"
#include "platform/HttpTransfer.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/FileDownloader.hpp"
#include "sonwright/download/HFTreeLister.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct ModelHub {
    using NameSet = std::set<std::string>;
    using SessionConfiguration = FileDownloader::SessionConfiguration;
    using SkipPredicate = std::function<bool(const std::string& path)>;
    using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

    // The hub's offline switch (the same value as HFClient::offlineMode).
    static bool offlineMode();
    static void setOfflineMode(bool offline);
    static const platform::HttpSessionConfiguration& session();

    // ---- Download --------------------------------------------------------------------

    // Fetches the files `repo` needs (its required names for `variant`, plus
    // `additionalModelNames`) into `to` / folderName(repo). Files already on disk cost no
    // request; a cut transfer resumes from its partial file. Progress 0 to 0.5. Throws
    // DownloadError (networkDisabled "download(<folder>)", the listing's and transfers'
    // errors, modelNotFound when a required name did not arrive), ModelRegistry::Error,
    // file-system errors, CancellationError.
    static void download(Repo repo, const std::filesystem::path& to,
                         std::optional<std::string> variant = std::nullopt, const NameSet& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig::defaultConfig,
                         const DownloadProgressHandler& progressHandler = {},
                         const SessionConfiguration& configuration = std::nullopt, std::stop_token stop = {});

    // Fetches every file below `subdirectory` of `repo` (minus what `shouldSkip` rejects,
    // directories included) to `to` / its path in the repository, up to
    // config.maxConcurrentFiles at once. `subdirectory` must be relative, non-empty and free
    // of "." and ".." (DownloadError::invalidPath), so only `to` / `subdirectory` is ever
    // emptied for a revision change, never `to` itself. Progress 0 to 1.
    static void downloadSubdirectory(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                                     const DownloadConfig& config = DownloadConfig::defaultConfig,
                                     const DownloadProgressHandler& progressHandler = {},
                                     const SkipPredicate& shouldSkip = {},
                                     const SessionConfiguration& configuration = std::nullopt,
                                     std::stop_token stop = {});

    // The tree filter of the repository download (see the implementation for the table).
    static HFTreeLister::IncludeFilter repoIncludeRule(std::optional<std::string> subPath,
                                                       std::vector<std::string> patterns);
    // One pattern per required name: [subPath + "/"] + name + "/".
    static std::vector<std::string> includePatterns(const std::optional<std::string>& subPath, const NameSet& names);
    // Required plain files of a sub-path repository that the first walk did not find.
    static NameSet missingNamesForRootFallback(const std::vector<RemoteFile>& listed, const NameSet& required);
    // Files at the repository top whose name is one of `missing`; no directory is entered.
    static HFTreeLister::IncludeFilter rootFallbackRule(NameSet missing);

    // ---- Single files and cache clearing ---------------------------------------------

    // GET with the hub token, retried and validated like a model file; returns the body.
    // Throws DownloadError (networkDisabled "fetchFile(<description>)", downloadFailed,
    // rateLimited, invalidArtifact, bodyTooLarge past config.maxInMemoryBytes) or transport
    // errors.
    static std::string fetchFile(const std::string& url, std::string_view description, int maxAttempts = 4,
                                 double minBackoff = 1.0, const DownloadConfig& config = DownloadConfig::defaultConfig,
                                 std::stop_token stop = {});
    // One GET with the hub token; body and response as they came, whatever the status. A body
    // longer than config.maxInMemoryBytes: DownloadError::bodyTooLarge.
    static HFTreeLister::Page fetchWithAuth(const std::string& url,
                                            const DownloadConfig& config = DownloadConfig::defaultConfig,
                                            std::stop_token stop = {});
    // Deletes `directory` / folderName(repo); never fails, logs nothing.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Deletes $XDG_DATA_HOME/Sonwright/Models and $XDG_CACHE_HOME/sonwright; never fails.
    static void clearAllCaches();

    // ---- Loading with recovery -------------------------------------------------------

    // Makes sure `requiredFiles` of `repo` are whole in `directory` / folderName(repo)
    // (downloading when missing, unfinished or of another revision), runs `load`, and when it
    // fails for a reason a fresh download can cure, purges the folder, downloads again and
    // runs `load` once more. Returns what the last `load` returned; throws the error that
    // ended the call (never wrapped).
    template <typename Load>
    static auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const NameSet& requiredFiles,
                                 std::optional<std::string> variant, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler, Load&& load) {
        using Result = decltype(load());
        if constexpr (std::is_void_v<Result>) {
            loadWithRecoveryErased(repo, directory, requiredFiles, std::move(variant), config, progressHandler,
                                   [&load] { load(); });
        } else {
            std::optional<Result> result;
            loadWithRecoveryErased(repo, directory, requiredFiles, std::move(variant), config, progressHandler,
                                   [&load, &result] { result.emplace(load()); });
            return std::move(*result);
        }
    }

    // Opens the compiled bundles `modelNames` (in order) of `repo` with `computeUnits`,
    // downloading missing files first, with the same one-purge recovery. Progress: the
    // download 0 to 0.5, the bundles 0.5 to 1.
    static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory,
                             coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                             std::optional<std::string> variant = std::nullopt,
                             const DownloadConfig& config = DownloadConfig::defaultConfig,
                             const DownloadProgressHandler& progressHandler = {});

    // After a second load failure: logs whether cached files are smaller than the hub lists
    // them. Never throws; silent offline.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const NameSet& requiredFiles);

    static const AppLogger& logger();

private:
    static void loadWithRecoveryErased(Repo repo, const std::filesystem::path& directory,
                                       const NameSet& requiredFiles, std::optional<std::string> variant,
                                       const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                       const std::function<void()>& load);
    static Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                                 const std::optional<std::string>& variant, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler);
};

}  // namespace sonwright

#pragma once
// The road most model families walk to their models: a hub repository cached in a folder
// below a models root, fetched (whole, or one variant of it) unless the folder already holds
// what the family needs, then its models loaded by name with the compute units the family
// gives each, a missing or unloadable model reported with the family's own error.
//
//     const ModelSetLoader loader{.repo = Repo::fsmnVad, .root = root, .family = "FSMN-VAD", .logger = logger};
//     auto folder = loader.download(force, [](const auto& folder) { return holdsMine(folder); });
//     auto model = ModelSetLoader::loadCompiledOrPackage(folder, "FsmnVad", configuration);
//     auto stage = ModelSetLoader::loadBundle<StyleTTS2Error>(folder, "Bert.mlmodelc", configuration, loader);
//
// Stateless; any thread. Two calls on one folder are not coordinated.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class AppLogger;

struct ModelSetLoader {
    Repo repo;
    std::filesystem::path root;  // the set lives in root / folderName(repo)
    std::string_view family;     // names the set in log lines: "<family> models …"
    const AppLogger& logger;
    std::optional<std::string> variant = std::nullopt;  // the hub variant fetched; none: the whole repository
    std::string downloadDetail = {};  // follows the family in "Downloading <family> models<detail> from HuggingFace..."
    bool reportDownloaded = false;    // logs "Successfully downloaded <family> models" after a download

    // root / folderName(repo); not created.
    std::filesystem::path folder() const;

    // Makes sure folder() holds the set and returns it. With `force` the folder is removed
    // first (a failure to remove is ignored) and the repository downloaded; without it a
    // folder `isComplete` accepts is returned as it is, logging "<family> models already
    // present at: <folder>" at info level. A download logs "Downloading <family>
    // models<downloadDetail> from HuggingFace..." first and then runs ModelHub::download(repo,
    // root, variant) with the default settings and `progressHandler`; its errors reach the
    // caller unchanged.
    std::filesystem::path download(bool force, const std::function<bool(const std::filesystem::path&)>& isComplete,
                                   const DownloadProgressHandler& progressHandler = {}) const;

    // Whether `folder` holds every one of `files`, looked for in order; a later name is not
    // looked for once one is missing.
    static bool holdsAll(const std::filesystem::path& folder, std::span<const std::string_view> files);

    // `folder` / `baseName` + ".mlmodelc" loaded with `configuration`; else `folder` /
    // `baseName` + ".mlpackage" compiled into a private temporary folder and loaded (the
    // compiled bundle is removed afterwards, so a package compiles again at every load); null
    // when neither exists. Compiler and loader errors (MLModelError, filesystem errors) pass
    // through unchanged.
    static std::shared_ptr<coreml::MLModel> loadCompiledOrPackage(const std::filesystem::path& folder,
                                                                  std::string_view baseName,
                                                                  const coreml::MLModelConfiguration& configuration);

    // The compiled bundle `folder` / `fileName` loaded through `load(path, configuration)`.
    // Throws Error::modelFileNotFound(fileName) when there is no such bundle (or it cannot be
    // looked at), and Error::corruptedModel(fileName, what()) when `load` throws.
    template <class Error, class Load>
    static std::shared_ptr<coreml::MLModel> loadBundle(const std::filesystem::path& folder, const std::string& fileName,
                                                       const coreml::MLModelConfiguration& configuration,
                                                       const Load& load) {
        const auto path = folder / fileName;
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored)) throw Error::modelFileNotFound(fileName);
        try {
            return load(path, configuration);
        } catch (const std::exception& error) {
            throw Error::corruptedModel(fileName, error.what());
        }
    }
};

}  // namespace sonwright

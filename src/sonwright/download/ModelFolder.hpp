#pragma once
// The local folder of a model family that downloads its hub repository whole and loads its
// models by base name: the presence test, the download with its "already present" short
// cut, and the loading of a compiled bundle or, failing that, a package of the same name.
//
//     auto folder = ModelFolder::download(Repo::fsmnVad, root, required, false, "FSMN-VAD", logger);
//     auto model = ModelFolder::loadCompiledOrPackage(folder, "FsmnVad", configuration);
//
// Stateless; any thread. Two calls on one folder are not coordinated.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class AppLogger;

struct ModelFolder {
    // Whether `folder` holds every one of `files`, looked for in order; a later name is not
    // looked for once one is missing.
    static bool holdsAll(const std::filesystem::path& folder, std::span<const std::string_view> files);

    // Makes sure `root` / folderName(repo) holds the repository and returns that folder. With
    // `force` the folder is removed first (a failure to remove is ignored) and the repository
    // downloaded; without it a folder holding every `requiredFiles` is returned as it is,
    // logging "<family> models already present at: <folder>" at info level. A download logs
    // "Downloading <family> models from HuggingFace..." first and then runs
    // ModelHub::download(repo, root) with the default settings and `progressHandler`; its
    // errors reach the caller unchanged.
    static std::filesystem::path download(Repo repo, const std::filesystem::path& root,
                                          std::span<const std::string_view> requiredFiles, bool force,
                                          std::string_view family, const AppLogger& logger,
                                          const DownloadProgressHandler& progressHandler = {});

    // `folder` / `baseName` + ".mlmodelc" loaded with `configuration`; else `folder` /
    // `baseName` + ".mlpackage" compiled into a private temporary folder and loaded (the
    // compiled bundle is removed afterwards, so a package compiles again at every load); null
    // when neither exists. Compiler and loader errors (MLModelError, filesystem errors) pass
    // through unchanged.
    static std::shared_ptr<coreml::MLModel> loadCompiledOrPackage(const std::filesystem::path& folder,
                                                                  std::string_view baseName,
                                                                  const coreml::MLModelConfiguration& configuration);
};

}  // namespace sonwright

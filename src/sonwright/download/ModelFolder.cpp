/*
 * Thin layer over ModelHub and the Core ML loaders for model families whose files sit in one
 * folder. A caller first gets the folder from the download step, which skips the network when the
 * presence test passes, and then loads models from it by base name. Nothing is kept between calls,
 * so the file system is the only shared state.
 */
#include "sonwright/download/ModelFolder.hpp"

#include <string>
#include <system_error>

#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"

namespace sonwright {

namespace fs = std::filesystem;

bool ModelFolder::holdsAll(const fs::path& folder, std::span<const std::string_view> files) {
    std::error_code error;
    for (const auto file : files) {
        // The error_code overload returns false instead of throwing, so an entry that cannot be
        // examined counts as missing. An empty list leaves the loop unused and passes.
        if (!fs::exists(folder / file, error)) return false;
    }
    return true;
}

fs::path ModelFolder::download(Repo repo, const fs::path& root, std::span<const std::string_view> requiredFiles,
                               bool force, std::string_view family, const AppLogger& logger,
                               const DownloadProgressHandler& progressHandler) {
    const auto folder = root / folderName(repo);
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (holdsAll(folder, requiredFiles)) {
        logger.info(std::string(family) + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + std::string(family) + " models from HuggingFace...");
    // `requiredFiles` only decides the short cut above; the hub checks the arrival of its own list
    // of required names.
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
    return folder;
}

std::shared_ptr<coreml::MLModel> ModelFolder::loadCompiledOrPackage(const fs::path& folder, std::string_view baseName,
                                                                    const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const auto bundle = folder / (std::string(baseName) + ".mlmodelc");
    // The compiled bundle is tried first because it loads without a compile step.
    if (fs::exists(bundle, error)) return coreml::MLModel::load(bundle, configuration);
    const auto package = folder / (std::string(baseName) + ".mlpackage");
    if (fs::exists(package, error)) return CompiledPackage::load(package, configuration);
    return nullptr;
}

}  // namespace sonwright

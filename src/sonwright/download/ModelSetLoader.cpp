/*
 * Gets a family's model folder ready and loads models from it. download() either accepts the
 * cached folder through the caller's test or fetches the set, and the folder it returns is what
 * the static helpers take. The object itself is never changed.
 */
#include "sonwright/download/ModelSetLoader.hpp"

#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"

namespace sonwright {

namespace fs = std::filesystem;

fs::path ModelSetLoader::folder() const { return root / folderName(repo); }

fs::path ModelSetLoader::download(bool force, const std::function<bool(const fs::path&)>& isComplete,
                                  const DownloadProgressHandler& progressHandler) const {
    const auto target = folder();
    if (force) {
        // With force, isComplete is not called at all.
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (isComplete(target)) {
        logger.info(std::string(family) + " models already present at: " + target.string());
        return target;
    }
    logger.info("Downloading " + std::string(family) + " models" + downloadDetail + " from HuggingFace...");
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaultConfig, progressHandler);
    if (reportDownloaded) logger.info("Successfully downloaded " + std::string(family) + " models");
    return target;
}

bool ModelSetLoader::holdsAll(const fs::path& folder, std::span<const std::string_view> files) {
    // The error code overload keeps exists() from throwing; a file that cannot be examined counts
    // as missing.
    std::error_code error;
    for (const auto file : files) {
        if (!fs::exists(folder / file, error)) return false;
    }
    return true;
}

std::shared_ptr<coreml::MLModel> ModelSetLoader::loadCompiledOrPackage(
    const fs::path& folder, std::string_view baseName, const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const auto bundle = folder / (std::string(baseName) + ".mlmodelc");
    // The compiled bundle is tried first, because a package would have to be compiled before
    // loading.
    if (fs::exists(bundle, error)) return coreml::MLModel::load(bundle, configuration);
    const auto package = folder / (std::string(baseName) + ".mlpackage");
    if (fs::exists(package, error)) return CompiledPackage::load(package, configuration);
    return nullptr;
}

}  // namespace sonwright

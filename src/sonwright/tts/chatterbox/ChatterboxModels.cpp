#include "sonwright/tts/chatterbox/ChatterboxModels.hpp"

#include <string>
#include <system_error>
#include <tuple>

#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace sonwright {

namespace {

namespace fs = std::filesystem;
using Names = ModelNames::Chatterbox;

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

fs::path defaultCacheRoot() {
    const auto root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(fs::symlink_status(root))) fs::create_directories(root);
    return root;
}

// Fetches each auxiliary file that is not on disk with one plain GET from the hub.
void ensureAuxAssets(const fs::path& repoDir) {
    for (const auto name : Names::auxFiles) {
        const auto destination = repoDir / name;
        if (fs::exists(fs::symlink_status(destination))) continue;
        const auto url = ModelRegistry::resolveModel(remotePath(Repo::chatterbox), name, "main");
        const auto description = "chatterbox " + std::string(name);
        logger().debug("Fetching " + description + " from " + url);
        AssetDownloader::ensure({.description = description,
                                 .remoteURL = url,
                                 .destinationURL = destination,
                                 .skipIfExists = true,
                                 .transferMode = AssetDownloader::TransferMode::data()},
                                ModelHub::session(), logger());
    }
}

std::shared_ptr<const coreml::MLModel> loadModel(const fs::path& repoDir, std::string_view name) {
    // CPU and GPU as the family asks; the runtime records the choice and runs on the CPU.
    return coreml::MLModel::load(repoDir / name, {.computeUnits = coreml::MLComputeUnits::cpuAndGPU});
}

struct Aux {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

Aux loadAux(const fs::path& repoDir, const ChatterboxTables::Dimensions& dimensions) {
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / Names::tokenizerFile);
    auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / Names::tablesFile));
    auto voice =
        std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile));
    ChatterboxTables::validate(*tables, *voice, dimensions);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler,
                                        const ChatterboxTables::Dimensions& dimensions) {
    const auto cacheRoot = directory ? *directory : defaultCacheRoot();
    const auto repoDir = cacheRoot / folderName(Repo::chatterbox);

    bool complete = true;
    for (const auto& name : Names::requiredModels()) complete = complete && fs::exists(fs::symlink_status(repoDir / name));
    for (const auto name : Names::auxFiles) complete = complete && fs::exists(fs::symlink_status(repoDir / name));
    if (complete) {
        logger().info("Chatterbox assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::chatterbox, cacheRoot, std::nullopt, {}, DownloadConfig::defaultConfig,
                           progressHandler);
        ensureAuxAssets(repoDir);
    }

    ChatterboxModels models;
    models.prefill = loadModel(repoDir, Names::prefillFile);
    models.decode = loadModel(repoDir, Names::decodeFile);
    models.flow = loadModel(repoDir, Names::flowFile);
    models.vocoder = loadModel(repoDir, Names::vocoderFile);
    models.repoDir = repoDir;

    Aux aux;
    try {
        aux = loadAux(repoDir, dimensions);
    } catch (...) {
        const auto error = std::current_exception();
        const auto description = DownloadError::describe(error);
        if (ModelHub::offlineMode()) {
            logger().warning("Offline mode: aux assets failed to load and re-fetch blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) throw;
        logger().warning("Aux assets failed to load (" + description + "); re-fetching");
        for (const auto name : Names::auxFiles) {
            std::error_code ignored;
            fs::remove(repoDir / name, ignored);
        }
        ensureAuxAssets(repoDir);
        aux = loadAux(repoDir, dimensions);
    }
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    return models;
}

}  // namespace sonwright

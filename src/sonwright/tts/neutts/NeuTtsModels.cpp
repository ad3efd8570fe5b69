#include "sonwright/tts/neutts/NeuTtsModels.hpp"

#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace sonwright {

namespace {

namespace fs = std::filesystem;
using Names = ModelNames::NeuTts;

const AppLogger& logger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

std::string speakerFile(std::string_view speaker) { return "samples/" + std::string(speaker) + ".json"; }

fs::path defaultCacheRoot() {
    const auto root = TtsCacheDirectory::ensure() / "Models";
    if (!present(root)) fs::create_directories(root);
    return root;
}

bool complete(const fs::path& repoDir) {
    std::vector<std::string> entries(Names::requiredModels().begin(), Names::requiredModels().end());
    entries.emplace_back(Names::tokenizerFile);
    for (const auto speaker : NeuTtsConstants::speakers) entries.push_back(speakerFile(speaker));
    for (const auto& entry : entries) {
        if (!present(repoDir / entry)) return false;
    }
    return true;
}

void ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    for (const auto speaker : NeuTtsConstants::speakers) {
        const auto name = speakerFile(speaker);
        const auto destination = repoDir / name;
        if (present(destination)) continue;
        // Always the revision "main"; the address goes through the registry's repository map.
        const auto url = ModelRegistry::resolveModel(remotePath(Repo::neuTts), name, "main");
        const auto description = "neutts " + name;
        logger().debug("Fetching " + description + " from " + url);
        AssetDownloader::ensure({.description = description,
                                 .remoteURL = url,
                                 .destinationURL = destination,
                                 .skipIfExists = true,
                                 .transferMode = AssetDownloader::TransferMode::data()},
                                ModelHub::session(), logger());
    }
}

std::shared_ptr<const coreml::MLModel> loadModel(const fs::path& bundle, coreml::MLComputeUnits units) {
    // The runtime records the units and runs on the CPU.
    return coreml::MLModel::load(bundle, {.computeUnits = units});
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const auto root = directory ? *directory : defaultCacheRoot();
    const auto repoDir = root / folderName(Repo::neuTts);
    if (complete(repoDir)) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
        ensureSpeakerReferences(repoDir);
    }

    NeuTtsModels models;
    models.prefill = loadModel(repoDir / Names::prefillFile, coreml::MLComputeUnits::all);
    models.decode = loadModel(repoDir / Names::decodeFile, coreml::MLComputeUnits::cpuAndGPU);
    models.codec = loadModel(repoDir / Names::codecFile, coreml::MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / Names::tokenizerFile);
    models.repoDir = repoDir;
    return models;
}

}  // namespace sonwright

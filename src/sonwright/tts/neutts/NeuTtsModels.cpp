/*
 * Turns a cache folder into a ready set of models. One presence check over the required entries
 * decides between using the folder as it stands and downloading first, and both paths then run the
 * same loading steps. The check and the speaker fetch take their file names from one helper, so
 * they agree on them. No result is kept between calls.
 */
#include "sonwright/tts/neutts/NeuTtsModels.hpp"

#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/shared/TtsRepositoryFiles.hpp"

namespace sonwright {

namespace {

namespace fs = std::filesystem;
using Names = ModelNames::NeuTts;

// Built on the first call rather than at program start, and C++ makes that first construction
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

std::string speakerFile(std::string_view speaker) { return "samples/" + std::string(speaker) + ".json"; }

std::vector<std::string> speakerFiles() {
    std::vector<std::string> files;
    for (const auto speaker : NeuTtsConstants::speakers) files.push_back(speakerFile(speaker));
    return files;
}

// The three models, the tokenizer and the four speaker files.
std::vector<std::string> requiredEntries() {
    std::vector<std::string> entries(Names::requiredModels().begin(), Names::requiredModels().end());
    entries.emplace_back(Names::tokenizerFile);
    for (auto& file : speakerFiles()) entries.push_back(std::move(file));
    return entries;
}

// Creating the folder does nothing when it already exists, so this works whether or not the
// download brought it.
void ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    TtsRepositoryFiles::fetchMissing(Repo::neuTts, repoDir, speakerFiles(), "neutts ", logger());
}

std::shared_ptr<const coreml::MLModel> loadModel(const fs::path& bundle, coreml::MLComputeUnits units) {
    // The runtime records the units and runs on the CPU.
    return coreml::MLModel::load(bundle, {.computeUnits = units});
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const auto root = directory ? *directory : TtsRepositoryFiles::defaultRoot();
    const auto repoDir = root / folderName(Repo::neuTts);
    // All or nothing: if only "samples/paul.json" is absent, the call still takes the download
    // branch.
    if (TtsRepositoryFiles::allPresent(repoDir, requiredEntries())) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        // The hub gets `root`, the speaker fetch the folder inside it. The fetch comes second so
        // that it asks only for what the download left out.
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

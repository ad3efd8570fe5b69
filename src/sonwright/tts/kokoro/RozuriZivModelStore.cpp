#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"

#include <chrono>

#include "coreml/MLModel.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

coreml::MLComputeUnits unitsOf(RozuriZivStage stage, const RozuriZivComputeUnits& units) {
    switch (stage) {
        case RozuriZivStage::albert: return units.albert;
        case RozuriZivStage::postAlbert: return units.postAlbert;
        case RozuriZivStage::alignment: return units.alignment;
        case RozuriZivStage::prosody: return units.prosody;
        case RozuriZivStage::noise: return units.noise;
        case RozuriZivStage::vocoder: return units.vocoder;
        case RozuriZivStage::tail: return units.tail;
    }
    return units.albert;
}

}  // namespace

RozuriZivModelStore::RozuriZivModelStore(std::optional<std::filesystem::path> directory,
                                         RozuriZivComputeUnits computeUnits, RozuriZivVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

RozuriZivModelStore::~RozuriZivModelStore() = default;

coreml::MLModelConfiguration RozuriZivModelStore::configuration(RozuriZivStage stage,
                                                                const RozuriZivComputeUnits& units) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = unitsOf(stage, units);
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

void RozuriZivModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const auto folder = RozuriZivResourceDownloader::ensureModels(variant_, directory_);

    logger_.info("Loading 7 RozuriZiv CoreML models from " + folder.string() + "...");
    const auto start = Clock::now();
    std::map<RozuriZivStage, std::shared_ptr<coreml::MLModel>> loaded;
    for (const auto stage : allRozuriZivStages) {
        const std::string name(bundleName(stage));
        const auto bundle = folder / name;
        std::error_code error;
        if (!std::filesystem::exists(bundle, error)) throw RozuriZivError::modelNotLoaded(name);
        const auto stageStart = Clock::now();
        loaded.emplace(stage, coreml::MLModel::load(bundle, configuration(stage, computeUnits_)));
        logger_.info("  loaded " + name + " in " + NumberText::fixed(secondsSince(stageStart) * 1000.0, 0) + " ms");
    }
    logger_.info("All 7 RozuriZiv models loaded in " + NumberText::fixed2(secondsSince(start)) + "s");

    auto vocab = std::make_shared<const RozuriZivVocab>(RozuriZivVocab::load(folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");

    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    voicePack(defaultVoice(variant_));
}

bool RozuriZivModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == allRozuriZivStages.size() && vocab_ != nullptr;
}

std::shared_ptr<coreml::MLModel> RozuriZivModelStore::model(RozuriZivStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw RozuriZivError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

std::shared_ptr<const RozuriZivVocab> RozuriZivModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw RozuriZivError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const RozuriZivVoicePack> RozuriZivModelStore::voicePack(std::string_view voice) {
    const std::string name(voice);
    std::filesystem::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw RozuriZivError::modelNotLoaded("voice pack (repo not initialized)");
        folder = *repoDirectory_;
    }
    const auto file = RozuriZivResourceDownloader::ensureVoicePack(name, folder, variant_);
    auto pack = std::make_shared<const RozuriZivVoicePack>(RozuriZivVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

void RozuriZivModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
}

std::optional<std::filesystem::path> RozuriZivModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace sonwright

#include "sonwright/tts/chatterbox/ChatterboxManager.hpp"

#include <algorithm>

#include "sonwright/shared/NumberText.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"

namespace sonwright {

namespace {

std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds * 1000.0)); }

}  // namespace

ChatterboxManager::ChatterboxManager()
    : ChatterboxManager([](const DownloadProgressHandler& progressHandler) {
          return ChatterboxModels::load(std::nullopt, progressHandler);
      }) {}

ChatterboxManager::ChatterboxManager(Loader loader, ChatterboxSynthesizer::Dimensions dimensions)
    : loader_(std::move(loader)), dimensions_(std::move(dimensions)) {}

std::shared_ptr<const ChatterboxSynthesizer> ChatterboxManager::synthesizer() const {
    std::lock_guard lock(stateMutex_);
    return synthesizer_;
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (synthesizer()) return;
    std::lock_guard load(loadMutex_);
    if (synthesizer()) return;  // loaded by the caller this one waited for
    auto loaded = std::make_shared<const ChatterboxSynthesizer>(loader_(progressHandler), dimensions_);
    {
        std::lock_guard lock(stateMutex_);
        synthesizer_ = std::move(loaded);
    }
    logger_.info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, std::uint64_t seed) {
    if (!synthesizer()) initialize();
    const auto current = synthesizer();
    if (!current) throw ChatterboxError::processingFailed("models unavailable");
    auto result = current->synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, seed);
    logger_.info(timingLine(result));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    const double seconds = static_cast<double>(result.samples.size()) / ChatterboxConstants::sampleRate;
    const double perToken = result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(1, result.decodeSteps));
    return "Synthesized " + NumberText::fixed(seconds, 2) + "s (" + std::to_string(result.tokenCount) +
           " tokens): prefill " + wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           NumberText::fixed(perToken, 1) + "ms/token, flow " + wholeMilliseconds(result.flowSeconds) + "ms, vocoder " +
           wholeMilliseconds(result.vocoderSeconds) + "ms";
}

}  // namespace sonwright

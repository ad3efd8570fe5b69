/*
 * Loads the synthesizer on demand, passes requests to it and reports how long each stage took.
 * Both the explicit and the implicit first load go through initialize(), which leaves the
 * once-only logic to the LoadOnce holder. The loader is injected, so the public default
 * constructor is just the case that loads the real bundle.
 */
#include "sonwright/tts/chatterbox/ChatterboxManager.hpp"

#include <algorithm>

#include "sonwright/shared/NumberText.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"

namespace sonwright {

namespace {

// The cast drops the fraction: 0.1189 s gives 118.
std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds * 1000.0)); }

}  // namespace

ChatterboxManager::ChatterboxManager()
    : ChatterboxManager([](const DownloadProgressHandler& progressHandler) {
          // nullopt selects the default cache folder.
          return ChatterboxModels::load(std::nullopt, progressHandler);
      }) {}

ChatterboxManager::ChatterboxManager(Loader loader, ChatterboxSynthesizer::Dimensions dimensions)
    : loader_(std::move(loader)), dimensions_(std::move(dimensions)) {}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    // The loader runs inside the callback, so a call that finds the synthesizer ready never
    // invokes it.
    const bool loaded = synthesizer_.ensure(
        [&] { return std::make_shared<const ChatterboxSynthesizer>(loader_(progressHandler), dimensions_); });
    if (loaded) logger_.info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, std::uint64_t seed) {
    initialize();
    const auto current = synthesizer_.current();
    if (!current) throw ChatterboxError::processingFailed("models unavailable");
    auto result = current->synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, seed);
    // The line must be built before the samples are moved out below, because it derives the audio
    // length from their count.
    logger_.info(timingLine(result));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    // 80640 samples / 24000 give 3.36 s.
    const double seconds = static_cast<double>(result.samples.size()) / ChatterboxConstants::sampleRate;
    // The lower bound of one step avoids a division by zero when nothing was decoded.
    const double perToken = result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(1, result.decodeSteps));
    return "Synthesized " + NumberText::fixed(seconds, 2) + "s (" + std::to_string(result.tokenCount) +
           " tokens): prefill " + wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           NumberText::fixed(perToken, 1) + "ms/token, flow " + wholeMilliseconds(result.flowSeconds) + "ms, vocoder " +
           wholeMilliseconds(result.vocoderSeconds) + "ms";
}

}  // namespace sonwright

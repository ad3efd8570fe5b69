/*
 * Loads the speech models on demand and runs one synthesis at a time through them, returning the
 * samples with their rate and logging the timing. Both constructors end in a stored loader, which
 * initialize runs through models_; synthesize calls initialize itself, so calling it beforehand
 * only moves the wait.
 */
#include "sonwright/tts/neutts/NeuTtsManager.hpp"

#include <algorithm>
#include <memory>

#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// The cast cuts the fraction off: 0.0127 s gives "12".
std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds * 1000.0)); }

}  // namespace

NeuTtsManager::NeuTtsManager()
    : NeuTtsManager([](const DownloadProgressHandler& progressHandler) {
          return NeuTtsModels::load(std::nullopt, progressHandler);
      }) {}

NeuTtsManager::NeuTtsManager(Loader loader, NeuTtsSynthesizer::Dimensions dimensions)
    : loader_(std::move(loader)), dimensions_(dimensions) {}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    // The loader runs inside ensure, and its result decides whether the ready line is logged.
    const bool loaded = models_.ensure([&] { return std::make_shared<const NeuTtsModels>(loader_(progressHandler)); });
    if (loaded) logger_.info("NeuTTS-2E models ready");
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker, std::string_view emotion,
                                               float temperature, std::int64_t topK, std::uint64_t seed) {
    initialize();
    // ensure() only returns once a load succeeded, so the models are there.
    const NeuTtsSynthesizer synthesizer(*models_.current(), dimensions_);
    auto result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
    // The line must be built before the samples are moved out below, since it takes the duration
    // from their count.
    logger_.info(timingLine(result));
    return {std::move(result.samples), static_cast<int>(NeuTtsConstants::sampleRate)};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    const double seconds = static_cast<double>(result.samples.size()) / static_cast<double>(NeuTtsConstants::sampleRate);
    // The floor of 1 avoids a division by zero when no token was generated. For example, 0.5 s
    // over 100 tokens gives 5.0 ms/token.
    const double perToken =
        result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(1, result.generatedTokenCount));
    return "Synthesized " + NumberText::fixed(seconds, 2) + "s (" + std::to_string(result.codeCount) +
           " codes): prefill " + wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           NumberText::fixed(perToken, 1) + "ms/token, codec " + wholeMilliseconds(result.codecSeconds) + "ms";
}

}  // namespace sonwright

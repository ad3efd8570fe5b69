/*
 * Holds one synthesizer of a fixed capacity, loads it on demand and turns texts into samples with
 * it. Each synthesize call goes through initialize first, so a caller may skip the explicit call
 * and simply pay for the load in the first request. The loader and dimensions kept at construction
 * are used only while loading.
 */
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoManager.hpp"

#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxManager.hpp"

namespace sonwright {

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : ChatterboxNanoManager(outputCapacity, [](ChatterboxNanoOutputCapacity capacity,
                                               const DownloadProgressHandler& progressHandler) {
          return ChatterboxNanoModels::load(std::nullopt, capacity, progressHandler);
      }) {}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Loader loader,
                                             ChatterboxNanoSynthesizer::Dimensions dimensions)
    : outputCapacity_(outputCapacity), loader_(std::move(loader)), dimensions_(std::move(dimensions)) {}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    // ensure() tells whether this call did the load, which keeps later calls silent. If the loader
    // throws, the log line below is never reached.
    const bool loaded = synthesizer_.ensure([&] {
        return std::make_shared<const ChatterboxNanoSynthesizer>(loader_(outputCapacity_, progressHandler), dimensions_);
    });
    if (loaded) logger_.info("Chatterbox Nano models ready (" + std::string(rawValue(outputCapacity_)) + " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, float temperature,
                                                               std::int64_t topK, float topP, float repetitionPenalty,
                                                               std::uint64_t seed) {
    initialize();
    const auto current = synthesizer_.current();
    if (!current) throw ChatterboxError::processingFailed("models unavailable");
    auto result = current->synthesize(text, temperature, topK, topP, repetitionPenalty, seed);
    // The timing line reads the result before its samples are moved out; after the move they could
    // no longer be relied on.
    logger_.info(ChatterboxManager::timingLine(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace sonwright

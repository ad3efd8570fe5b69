#pragma once
// The front door of Chatterbox Nano synthesis: create a manager with an output capacity,
// initialize it once (the model repository is downloaded on first use) and have texts spoken
// at 24 kHz.
//
//     ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::extended);
//     auto audio = manager.synthesize("Hello there.");
//
// The capacity is fixed at creation; a caller who wants the other one creates another
// manager. Thread-safe: the first load runs once even when several callers start it together
// (the others wait and share it); a failed one leaves the manager unloaded, so the next call
// tries again. Requests run in parallel over the shared, read-only bundle.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/LoadOnce.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoSynthesizer.hpp"

namespace sonwright {

class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    // Loads the bundle of a capacity; by default ChatterboxNanoModels::load into the
    // synthesis cache.
    using Loader = std::function<ChatterboxNanoModels(ChatterboxNanoOutputCapacity capacity,
                                                      const DownloadProgressHandler& progressHandler)>;

    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard);
    // A manager whose bundle comes from `loader` and whose loop runs at `dimensions`.
    ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Loader loader,
                          ChatterboxNanoSynthesizer::Dimensions dimensions = ChatterboxNanoSynthesizer::Dimensions::nano());

    ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }

    // Returns at once, silently, when the bundle is loaded; otherwise loads it (progress goes
    // to `progressHandler`) and logs "Chatterbox Nano models ready (<capacity> capacity)". The
    // loader's errors pass through unchanged.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Initialises first when needed (without progress reports; its errors pass through),
    // speaks the text and logs one timing line. The synthesizer's errors pass through.
    Audio synthesize(std::string_view text, float temperature = ChatterboxNanoConstants::temperature,
                     std::int64_t topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, std::uint64_t seed = 0);

private:
    AppLogger logger_{"ChatterboxNanoManager"};
    ChatterboxNanoOutputCapacity outputCapacity_;
    Loader loader_;
    ChatterboxNanoSynthesizer::Dimensions dimensions_;
    LoadOnce<ChatterboxNanoSynthesizer> synthesizer_;
};

}  // namespace sonwright

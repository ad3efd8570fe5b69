#pragma once
// The front door of Chatterbox Multilingual synthesis: create a manager, initialize it once
// (the model repository is downloaded on first use) and have texts in 18 languages spoken at
// 24 kHz.
//
//     ChatterboxManager manager;
//     auto audio = manager.synthesize("Hej på dig!", "sv");
//
// Thread-safe. The first initialisation loads the bundle once even when several callers
// start it together (the others wait for it and share it); a failed one leaves the manager
// without a bundle, so the next call tries again. Requests run in parallel over the shared,
// read-only bundle, each with its own state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/shared/LoadOnce.hpp"
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"

namespace sonwright {

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = ChatterboxConstants::sampleRate;
    };

    // Loads the bundle; by default ChatterboxModels::load into the synthesis cache.
    using Loader = std::function<ChatterboxModels(const DownloadProgressHandler& progressHandler)>;

    ChatterboxManager();
    // A manager whose bundle comes from `loader` and whose loop runs at `dimensions`.
    explicit ChatterboxManager(Loader loader,
                               ChatterboxSynthesizer::Dimensions dimensions = ChatterboxSynthesizer::Dimensions::multilingual());

    // Returns at once, silently, when the bundle is loaded; otherwise loads it (progress goes
    // to `progressHandler`) and logs "Chatterbox Multilingual models ready". The loader's
    // errors pass through unchanged.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Initialises first when needed (its errors pass through), speaks the text and logs one
    // timing line. The synthesizer's errors pass through; nothing is logged for them.
    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     float cfgWeight = ChatterboxConstants::cfgWeight, float temperature = ChatterboxConstants::temperature,
                     float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                     float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP,
                     std::uint64_t seed = 0);

    // The timing line of a request: "Synthesized 3.36s (84 tokens): prefill 118ms, decode
    // 14.6ms/token, flow 305ms, vocoder 97ms" (whole milliseconds truncated, the decode time
    // per sampled token, at least one).
    static std::string timingLine(const ChatterboxSynthesizer::Result& result);

private:
    AppLogger logger_{"ChatterboxManager"};
    Loader loader_;
    ChatterboxSynthesizer::Dimensions dimensions_;
    LoadOnce<ChatterboxSynthesizer> synthesizer_;
};

}  // namespace sonwright

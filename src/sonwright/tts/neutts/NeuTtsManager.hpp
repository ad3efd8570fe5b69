#pragma once
// The front door of NeuTts synthesis: English text in one of four built-in voices and seven
// emotions at 24 kHz. The models are downloaded into the synthesis cache on first use.
//
//     NeuTtsManager manager;
//     auto audio = manager.synthesize("Hello there.", "paul", "happy");
//
// Thread-safe. The first initialisation loads the models once even when several callers
// start it together (the others wait for it and share it); a failed one leaves the manager
// empty, so the next call tries again. The models are kept for the manager's life; every
// request makes its own synthesizer over them, with its own decode state and generator, so
// requests may run in parallel.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/neutts/NeuTtsModels.hpp"
#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"
#include "sonwright/tts/shared/LoadOnce.hpp"

namespace sonwright {

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono, the codec's output unchanged
        int sampleRate = static_cast<int>(NeuTtsConstants::sampleRate);
    };

    // Loads the models; by default NeuTtsModels::load into the synthesis cache.
    using Loader = std::function<NeuTtsModels(const DownloadProgressHandler& progressHandler)>;

    NeuTtsManager();
    // A manager whose models come from `loader` and whose decode state has `dimensions`.
    explicit NeuTtsManager(Loader loader,
                           NeuTtsSynthesizer::Dimensions dimensions = NeuTtsSynthesizer::Dimensions::model());

    // Returns at once, silently, when the models are loaded; otherwise loads them (the hub
    // download's progress goes to `progressHandler`) and logs "NeuTTS-2E models ready". The
    // loader's errors pass through unchanged.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Initialises first when needed (without progress reports; its errors pass through),
    // speaks the text (NeuTtsSynthesizer::synthesize, whose errors pass through) and logs one
    // timing line.
    Audio synthesize(std::string_view text, std::string_view speaker = NeuTtsConstants::defaultSpeaker,
                     std::string_view emotion = NeuTtsConstants::defaultEmotion,
                     float temperature = NeuTtsConstants::temperature, std::int64_t topK = NeuTtsConstants::topK,
                     std::uint64_t seed = 0);

    // The timing line of a request: "Synthesized 2.40s (120 codes): prefill 85ms, decode
    // 11.3ms/token, codec 40ms" (whole milliseconds truncated; the decode time per drawn
    // token, at least one).
    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    AppLogger logger_{"NeuTtsManager"};
    Loader loader_;
    NeuTtsSynthesizer::Dimensions dimensions_;
    LoadOnce<NeuTtsModels> models_;
};

}  // namespace sonwright

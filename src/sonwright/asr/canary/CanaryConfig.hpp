#pragma once
// The fixed figures of the Canary models: window and overlap, feature sizes, decoder length,
// special token ids and the English transcription prompt. Constants only; any thread.

#include <array>
#include <cstdint>

namespace sonwright {

struct CanaryConfig {
    CanaryConfig() = delete;

    // Hz of the input audio.
    static constexpr int sampleRate = 16000;
    // Samples of one model window (15 s).
    static constexpr std::int64_t maxSamples = 240000;
    // Overlap of consecutive windows of long audio.
    static constexpr double chunkOverlapSeconds = 3.0;
    static constexpr std::int64_t chunkOverlapSamples = 48000;
    // Mel bins per frame and mel frames of one window (preprocessor output).
    static constexpr std::int64_t melDim = 128;
    static constexpr std::int64_t melFrames = 1501;
    // Width of one encoder frame and of one decoder hidden state.
    static constexpr std::int64_t encoderHidden = 1024;
    // Encoder frames of one window.
    static constexpr std::int64_t encoderFrames = 188;
    // Decoder sequence length (prompt plus generated tokens) when the decoder declares none.
    static constexpr std::int64_t maxDecoderSteps = 128;
    static constexpr std::int64_t vocabSize = 16384;
    static constexpr std::int64_t eosId = 3;
    static constexpr std::int64_t padId = 2;
    static constexpr std::int64_t bosId = 4;
    // The decoder prompt for English transcription with punctuation, in order.
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

}  // namespace sonwright

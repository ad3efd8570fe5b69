#pragma once
// The fixed values of the NeuTts family. Compile-time constants; any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonwright {

struct NeuTtsConstants {
    NeuTtsConstants() = delete;

    static constexpr std::int64_t sampleRate = 24'000;
    // Audio samples per codec code (20 ms).
    static constexpr std::int64_t hopLength = 480;
    // Codec codes: a generated id is a code when it lies in the 65,536 ids from "<|speech_0|>".
    static constexpr std::int64_t codebookSize = 65'536;
    // Width of the prefill model's input: the longest prompt.
    static constexpr std::int64_t prefillLength = 768;
    // The decode model's cache length; prompt and generated tokens stay below it.
    static constexpr std::int64_t maxContext = 2048;
    // The most codes handed to the codec (40 s of audio).
    static constexpr std::int64_t maxCodecCodes = 2000;
    static constexpr float temperature = 1.0f;
    static constexpr std::int64_t topK = 50;
    // The end token cannot be drawn before this many tokens.
    static constexpr std::int64_t minNewTokens = 50;
    static constexpr std::array<std::string_view, 4> speakers = {"emily", "paul", "sophie", "steven"};
    static constexpr std::array<std::string_view, 7> emotions = {"angry", "disgusted", "fearful", "happy",
                                                                 "neutral", "sad", "surprised"};
    static constexpr std::string_view defaultSpeaker = "emily";
    static constexpr std::string_view defaultEmotion = "neutral";
    static constexpr std::int64_t layerCount = 28;
    static constexpr std::int64_t kvHeads = 4;
    static constexpr std::int64_t headDim = 128;
    // Values of one layer's key (or value) cache: 4 × 2048 × 128.
    static constexpr std::int64_t layerCacheValues = kvHeads * maxContext * headDim;
};

}  // namespace sonwright

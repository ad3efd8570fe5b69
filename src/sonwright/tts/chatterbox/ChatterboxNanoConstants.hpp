#pragma once
// Fixed numbers of the Chatterbox Nano synthesizer: model dimensions, token ids, window and
// bucket sizes of the standard capacity, the family's sampling values, and the buckets and
// speech-token budget of each output capacity. Pure constants.

#include <cstdint>
#include <limits>
#include <string_view>

#include "sonwright/download/ChatterboxNanoOutputCapacity.hpp"

namespace sonwright {

struct ChatterboxNanoConstants {
    ChatterboxNanoConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerMelFrame = 480;  // 20 ms; the vocoder output is cut to frames × 480
    static constexpr int prefillLength = 512;       // the prefill model's fixed input window
    static constexpr int maxContext = 1536;         // positions of the decode model's key-value state
    static constexpr int hiddenSize = 768;
    static constexpr int layerCount = 12;
    static constexpr int kvHeads = 12;
    static constexpr int headDim = 64;
    // Values of one layer's key or value state: kvHeads × maxContext × headDim.
    static constexpr std::int64_t layerStateElements = std::int64_t{kvHeads} * maxContext * headDim;
    static constexpr int textVocabSize = 50276;  // least rows of the text embedding table
    static constexpr int startSpeechToken = 6561;
    static constexpr int stopSpeechToken = 6562;
    static constexpr int speechVocabSize = 6561;  // speech codes 0 … 6560
    // Scores per step (the codes, start, stop); least rows of the speech embedding table.
    static constexpr int outputVocabSize = 6563;
    static constexpr int silenceToken = 4299;
    static constexpr int silenceTokenCount = 3;  // appended after the generated speech
    static constexpr int flowTokenBucket = 500;  // of the standard capacity
    static constexpr int melFrameBucket = 1000;  // of the standard capacity
    static constexpr int hiftHarmonics = 9;
    static constexpr float temperature = 0.8F;
    static constexpr int topK = 1000;
    static constexpr float topP = 0.95F;
    static constexpr float repetitionPenalty = 1.2F;
    static constexpr int maxNewTokens = 1000;
    static constexpr std::string_view defaultVoice = "default";
};

// Speech tokens the flow model takes: 500 standard, 1000 extended.
constexpr std::int64_t flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}

// Mel frames of the flow model's output and the vocoder's input: 1000 standard, 2000 extended.
constexpr std::int64_t melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 2000 : 1000;
}

// Speech tokens one synthesis may generate after a voice prompt of `promptTokens` tokens:
// the flow bucket holds the prompt, the generated tokens and the appended silence, so
// max(0, flowTokenBucket − promptTokens − 3). Never negative.
constexpr std::int64_t generationBudget(ChatterboxNanoOutputCapacity capacity, std::int64_t promptTokens) {
    const std::int64_t room = flowTokenBucket(capacity) - ChatterboxNanoConstants::silenceTokenCount;
    if (promptTokens >= room) return 0;
    if (promptTokens < room - std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return room - promptTokens;
}

static_assert(ChatterboxNanoConstants::flowTokenBucket == flowTokenBucket(ChatterboxNanoOutputCapacity::standard));
static_assert(ChatterboxNanoConstants::melFrameBucket == melFrameBucket(ChatterboxNanoOutputCapacity::standard));

}  // namespace sonwright

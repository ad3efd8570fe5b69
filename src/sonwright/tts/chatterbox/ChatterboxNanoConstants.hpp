#pragma once
// Fixed numbers of the Chatterbox Nano synthesizer: model dimensions, token ids, window and
// bucket sizes of the standard capacity, and the family's sampling values. Pure constants.

#include <cstdint>
#include <string_view>

#include "sonwright/tts/chatterbox/ChatterboxNanoOutputCapacity.hpp"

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
    static constexpr int silenceTokenCount = static_cast<int>(chatterboxNanoSilenceTokenCount);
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

static_assert(ChatterboxNanoConstants::flowTokenBucket == flowTokenBucket(ChatterboxNanoOutputCapacity::standard));
static_assert(ChatterboxNanoConstants::melFrameBucket == melFrameBucket(ChatterboxNanoOutputCapacity::standard));

}  // namespace sonwright

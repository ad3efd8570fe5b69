#pragma once
// The fixed numbers of the PocketTTS family: audio and model widths, the sampling and
// end-of-speech settings of the generation loop, chunking limits and cache sizes. Pure
// constants.

#include <string_view>

namespace sonwright {

struct PocketTtsConstants {
    PocketTtsConstants() = delete;

    static constexpr int audioSampleRate = 24000;  // Hz
    static constexpr int samplesPerFrame = 1920;   // samples per generated frame (80 ms)
    static constexpr int latentDim = 32;           // values of one latent frame given to the Mimi decoder
    static constexpr int transformerDim = 1024;    // width of the flow language model's output
    static constexpr int vocabSize = 4001;         // text token vocabulary
    static constexpr int embeddingDim = 1024;      // one text embedding, one voice-prompt frame
    static constexpr int numLsdSteps = 8;          // flow decoder steps per frame
    static constexpr int condPrefillMaxTokens = 256;  // most tokens of one conditioning prefill call
    // The single-precision value nearest 0.7 (0x3F333333), as the flow decoder samples in float.
    static constexpr float temperature = 0.7F;
    static constexpr float eosThreshold = -4.0F;   // end-of-speech logit above which the end is detected
    static constexpr int shortTextPadFrames = 3;   // frames after the detected end, short text
    static constexpr int longTextExtraFrames = 1;  // frames after the detected end, otherwise
    static constexpr int extraFramesAfterDetection = 2;  // further frames on top of the two above
    static constexpr int shortTextWordThreshold = 5;     // texts with fewer words are short
    static constexpr int preferredTokensPerChunk = 50;
    static constexpr int maxTokensPerChunk = 512;
    static constexpr int kvCacheMaxLen = 512;      // positions of the flow language model's cache
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr int voicePromptLength = 125;  // most frames of a voice prompt
    static constexpr std::string_view defaultModelsSubdirectory = "Models";  // inside the synthesis cache
};

}  // namespace sonwright

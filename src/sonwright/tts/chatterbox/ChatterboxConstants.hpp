#pragma once
// Fixed numbers of the Chatterbox Multilingual synthesizer: model dimensions, token ids,
// capacities, the default sampling settings and the language sets (the Nano model has its
// own, ChatterboxNanoConstants). Immutable; safe from any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace sonwright {

struct ChatterboxConstants {
    ChatterboxConstants() = delete;

    static constexpr int sampleRate = 24000;
    // Samples per mel frame (the vocoder's hop); also the silenced head and fade-in of the output.
    static constexpr int samplesPerMelFrame = 480;
    static constexpr int prefillLength = 256;   // positions of the prefill window
    static constexpr int maxContext = 1024;     // positions of the decoder's key/value cache
    static constexpr int hiddenSize = 1024;     // width of every embedding row and step input
    static constexpr int layerCount = 30;       // one key and one value state buffer each
    static constexpr int kvHeads = 16;
    static constexpr int headDim = 64;
    // Values of one layer's key (or value) state buffer, both guided batch rows:
    // 2 × kvHeads × maxContext × headDim.
    static constexpr std::int64_t layerStateElements = std::int64_t{2} * kvHeads * maxContext * headDim;
    static constexpr int condLength = 34;       // conditioning rows a voice usually contributes
    static constexpr int textVocabSize = 2454;  // text token ids 0 ..< 2454
    static constexpr int startTextToken = 255;
    static constexpr int stopTextToken = 0;
    static constexpr int startSpeechToken = 6561;
    static constexpr int stopSpeechToken = 6562;
    static constexpr int speechVocabSize = 6561;  // speech codes the flow model accepts
    static constexpr int outputVocabSize = 8194;  // logits per row of the speech-token model
    static constexpr int flowTokenBucket = 500;   // voice prompt tokens plus generated tokens
    static constexpr int melFrameBucket = 1000;
    static constexpr int hiftHarmonics = 9;
    static constexpr float cfgWeight = 0.5F;
    static constexpr float temperature = 0.8F;
    static constexpr float repetitionPenalty = 2.0F;
    static constexpr float minP = 0.05F;
    static constexpr float topP = 1.0F;  // 1.0 switches top-p off
    static constexpr int maxNewTokens = 1000;
    static constexpr std::string_view defaultLanguage = "en";
    static constexpr std::string_view defaultVoice = "default";  // the repository's voice file

    // The 18 language codes synthesis accepts (ordered, so listing them is sorted).
    static const std::set<std::string>& supportedLanguages();
    // The codes named as not supported: "zh", "ja", "he", "ko", "ru". Synthesis treats them
    // like any other code outside supportedLanguages().
    static const std::set<std::string>& unsupportedLanguages();
};

}  // namespace sonwright

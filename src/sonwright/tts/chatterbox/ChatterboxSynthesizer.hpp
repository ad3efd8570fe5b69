#pragma once
// Speaks one text with the Chatterbox Multilingual models: the language check and tokens,
// one prefill over the voice and text for a conditioned and an unconditioned row, then a
// token loop on the stateful decoder (classifier-free guidance, alignment monitoring,
// sampling) until the stop token or the budget, then the flow and vocoder stages.
//
//     ChatterboxSynthesizer synthesizer(models);
//     auto result = synthesizer.synthesize("Bonjour !", "fr", 0.5F, 0.8F, 2.0F, 0.05F, 1.0F, seed);
//
// One SplitMix64 seeded by the caller runs through sampling, flow noise and vocoder noise in
// that order, so equal requests over equal model outputs give equal samples. Every call has
// its own state and only reads the bundle: calls may run on several threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxModels.hpp"
#include "sonwright/tts/chatterbox/ChatterboxStages.hpp"

namespace coreml {
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

struct SplitMix64;

class ChatterboxSynthesizer {
public:
    // The sizes the loop works with: the model constants in production, small layers in tests.
    // The tables' dimensions give the hidden width, the prefill window (textPosRows), the
    // decoder's context (speechPosRows) and the mel frames of flow and vocoder
    // (maxPromptFeatRows); the flow bucket must not exceed half the mel frames.
    struct Dimensions {
        ChatterboxTables::Dimensions tables = ChatterboxTables::Dimensions::multilingual();
        std::int64_t layerCount = ChatterboxConstants::layerCount;
        std::int64_t layerStateElements = ChatterboxConstants::layerStateElements;
        std::int64_t flowTokenBucket = ChatterboxConstants::flowTokenBucket;

        std::int64_t hiddenSize() const { return tables.hiddenSize; }
        std::int64_t prefillLength() const { return tables.textPosRows; }
        std::int64_t maxContext() const { return tables.speechPosRows; }
        std::int64_t melFrames() const { return tables.maxPromptFeatRows; }

        static Dimensions multilingual() { return {}; }
    };

    struct Result {
        std::vector<float> samples;  // mono, 24 kHz
        std::int64_t tokenCount = 0;  // speech tokens given to the flow stage
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t decodeSteps = 0;  // tokens sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    explicit ChatterboxSynthesizer(ChatterboxModels models, Dimensions dimensions = Dimensions::multilingual());

    // Throws ChatterboxError: unsupportedLanguage (lower-cased code), textTooLong (tokens
    // with start and stop against 254 − conditioning rows), processingFailed ("prefill
    // outputs missing", "decode outputs missing", "no speech tokens generated", "flow output
    // missing", "vocoder output missing", and for outputs shorter than the loop reads or ids
    // without an embedding row), generationTooLong (speech tokens against the flow bucket
    // left after the voice's prompt); errors of the model runtime pass through.
    Result synthesize(std::string_view text, std::string_view language, float cfgWeight, float temperature,
                      float repetitionPenalty, float minP, float topP, std::uint64_t seed) const;

    // Picks the next token from `logits` (changed in place: penalised, then scaled): a
    // penalty over the distinct ids of `generated`, temperature (floored at 1e-6), softmax,
    // min-p, top-p (topP < 1; a stable order, NaN last), then exactly one draw of `rng` by
    // inverse cumulative sum in index order. Empty logits give 0.
    static std::int64_t sample(std::vector<float>& logits, const std::vector<std::int64_t>& generated,
                               float temperature, float repetitionPenalty, float minP, float topP, SplitMix64& rng);

    // The flow stage: the voice's prompt tokens then `speechTokens` ("tokens", "token_len",
    // "prompt_len"), the voice's prompt features and embedding, and Gaussian noise "z" in the
    // first 2 × (prompt + speech) frames of every mel channel, channel by channel. Returns the
    // model's "mel" (processingFailed "flow output missing" without it).
    std::shared_ptr<coreml::MLMultiArray> runFlow(const std::vector<std::int64_t>& speechTokens, SplitMix64& rng) const;

    // The vocoder stage: the flow's frames after the prompt moved to frame 0, a phase for
    // each harmonic after the first, noise in every element; the output cut to
    // melFrames × 480 samples, its first 480 silenced and the next 480 faded in.
    std::vector<float> runVocoder(const coreml::MLMultiArray& mel, std::int64_t melFrames, SplitMix64& rng) const;

    const ChatterboxModels& models() const { return models_; }

private:
    std::shared_ptr<coreml::MLMultiArray> buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const;
    ChatterboxStages stages() const;

    ChatterboxModels models_;
    Dimensions dimensions_;
};

}  // namespace sonwright

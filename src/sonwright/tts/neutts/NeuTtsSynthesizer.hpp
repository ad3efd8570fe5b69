#pragma once
// Speaks one text with the loaded NeuTts models: the speaker's reference file and the text
// make the prompt, the prefill model runs once over it, its key/value cache seeds the
// stateful decode model, speech tokens are drawn one at a time with top-k sampling from a
// seeded SplitMix64 until the end token or the context budget, and the codec turns their
// codes into 24 kHz samples.
//
//     NeuTtsSynthesizer synthesizer(models);
//     auto result = synthesizer.synthesize("Hello there.", "emily", "neutral", 1.0f, 50, seed);
//
// A value over shared, read-only models: every call has its own decode state and generator,
// so calls may run on several threads at once. Equal inputs and seeds over equal model
// outputs give equal tokens.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/shared/KindedError.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/neutts/NeuTtsModels.hpp"

namespace sonwright {

struct SplitMix64;

enum class NeuTtsSynthesisErrorKind { missingOutput, noSpeechGenerated, noCandidate, invalidTopK };

class NeuTtsSynthesizer {
public:
    class SynthesisError : public KindedError<NeuTtsSynthesisErrorKind> {
    public:
        // "Model output '<name>' missing or has unexpected type".
        static SynthesisError missingOutput(const std::string& name);
        // "The language model produced no speech tokens".
        static SynthesisError noSpeechGenerated();
        // "No token could be drawn: every score is excluded or not a number" — feeding the
        // model an empty slot's id would be garbage, so the synthesis stops here.
        static SynthesisError noCandidate();
        // "topK must be at least 1 (got <k>)".
        static SynthesisError invalidTopK(std::int64_t k);

        // The output name of missingOutput.
        using KindedError::detail;

    private:
        using KindedError::KindedError;
    };

    struct Result {
        std::vector<float> samples;  // the codec's output, unchanged
        // Codes extracted from the drawn tokens, before the codec's cap of 2,000.
        std::int64_t codeCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        // Tokens drawn, the end token included when it was drawn.
        std::int64_t generatedTokenCount = 0;
        double codecSeconds = 0;
    };

    // The decode state's layout: the model's in production, small layers in tests.
    struct Dimensions {
        int layerCount = static_cast<int>(NeuTtsConstants::layerCount);
        std::int64_t layerCacheValues = NeuTtsConstants::layerCacheValues;

        static Dimensions model() { return {}; }
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models, Dimensions dimensions = Dimensions::model());

    // Speaks `text` in `speaker`'s voice ("emily", "paul", "sophie", "steven"; exact) with
    // `emotion`. Draws with `topK` candidates (clamped to the vocabulary) at `temperature`
    // (0 or below acts as 1e-6) from a generator seeded with `seed` unchanged; the end token
    // cannot come before the 51st draw, and the prompt and drawn tokens stay below 2,048.
    // At most 2,000 codes go to the codec. Throws, before any model runs: SynthesisError
    // invalidTopK (below 1); NeuTtsPrompt::PromptError unknownSpeaker, unknownEmotion,
    // invalidSpeakerReference, missingSpecialToken, promptTooLong; the speaker file's read
    // and parse errors. Then: SynthesisError missingOutput (an absent output, a float output
    // of another type as "unexpected dataType <code>", a cache or state buffer too small for
    // the layout, named), noCandidate, noSpeechGenerated; the runtime's errors.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                      std::int64_t topK, std::uint64_t seed) const;

    // Draws one id from the k best scores of `logits` (a k above the vocabulary is clamped
    // to it), skipping `excluding`. The k slots are kept unsorted: a score enters only when
    // strictly above the weakest slot (the lowest-numbered one on ties), so NaN and -inf never
    // enter. Weights are exp((score - best) / t) with t at least 1e-6 (so 0 or below acts as
    // 1e-6); one uniform from `rng` walks the slots in slot order. When the weights sum to
    // nothing usable the id in slot 0 is returned and `rng` stays untouched; a walk that runs
    // past the filled slots returns the last filled one. Throws SynthesisError noCandidate
    // when no score could enter and invalidTopK for k below 1.
    static std::int64_t sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                   std::optional<std::int64_t> excluding, SplitMix64& rng);

private:
    std::vector<float> decodeCodes(const std::vector<std::int64_t>& codes) const;

    NeuTtsModels models_;
    Dimensions dimensions_;
};

}  // namespace sonwright

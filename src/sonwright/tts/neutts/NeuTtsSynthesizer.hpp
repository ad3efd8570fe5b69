#pragma once
// NeuTts speech-token generation: the errors of a synthesis and the top-k draw of one token
// from the language model's scores with the family's seeded generator.
//
//     SplitMix64 rng(seed);
//     auto id = NeuTtsSynthesizer::sampleTopK(logits, 50, 1.0f, endId, rng);
//
// Stateless; the generator belongs to the caller (one synthesis, one thread).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sonwright/shared/KindedError.hpp"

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
};

}  // namespace sonwright

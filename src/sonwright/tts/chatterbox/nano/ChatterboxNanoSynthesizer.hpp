#pragma once
// Speaks one text with the Chatterbox Nano models: byte-level BPE ids, one 512-position
// prefill of the voice, the text and the start row, a token loop on the stateful decoder
// sampled with temperature, top-k, top-p and a repetition penalty until the stop token, three
// silence tokens, then the flow and vocoder stages of the bundle's capacity.
//
//     ChatterboxNanoSynthesizer synthesizer(models);
//     auto result = synthesizer.synthesize("Hello there.", 0.8F, 1000, 0.95F, 1.2F, seed);
//
// One SplitMix64 seeded by the caller runs through sampling, flow noise and vocoder noise, so
// equal requests over equal model outputs give equal samples. Every call has its own state
// and only reads the bundle: calls may run on several threads at once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoModels.hpp"

namespace coreml {
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

struct SplitMix64;

class ChatterboxNanoSynthesizer {
public:
    // The sizes the loop works with: the model constants in production, small layers in tests.
    // The tables' dimensions give the hidden width; the flow and mel buckets come from the
    // bundle's capacity.
    struct Dimensions {
        ChatterboxTables::Dimensions tables = ChatterboxTables::Dimensions::nano();
        std::int64_t prefillLength = ChatterboxNanoConstants::prefillLength;
        std::int64_t maxContext = ChatterboxNanoConstants::maxContext;
        std::int64_t layerCount = ChatterboxNanoConstants::layerCount;
        std::int64_t layerStateElements = ChatterboxNanoConstants::layerStateElements;

        static Dimensions nano() { return {}; }
    };

    // The same timings and counts as the Multilingual loop; tokenCount includes the silence.
    using Result = ChatterboxSynthesizer::Result;

    explicit ChatterboxNanoSynthesizer(ChatterboxNanoModels models, Dimensions dimensions = Dimensions::nano());

    // Throws ChatterboxError: textTooLong (ids against 511 − conditioning rows, before any
    // model runs), processingFailed ("prefill outputs missing", "decode outputs missing", "no
    // speech tokens generated", "flow output missing", "vocoder output missing", and for
    // score vectors, caches or state buffers shorter than the loop reads), generationTooLong
    // (speech tokens against the capacity's budget after the voice's prompt); errors of the
    // model runtime pass through.
    Result synthesize(std::string_view text, float temperature, std::int64_t topK, float topP,
                      float repetitionPenalty, std::uint64_t seed) const;

    // Picks the next token from `scores` (changed in place): temperature (only above 0 and
    // not 1), top-k (1 ≤ topK < count; ties with the k-th largest stay), top-p (topP < 1, a
    // stable order), the penalty on the distinct ids of `history` that are still finite, then
    // one draw r = Z × u by cumulative weight in index order. NaN never survives as a weight.
    static std::int64_t sample(std::vector<float>& scores, const std::vector<std::int64_t>& history,
                               float temperature, std::int64_t topK, float topP, float repetitionPenalty,
                               SplitMix64& rng);

private:
    std::shared_ptr<coreml::MLMultiArray> buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const;

    ChatterboxNanoModels models_;
    Dimensions dimensions_;
};

}  // namespace sonwright

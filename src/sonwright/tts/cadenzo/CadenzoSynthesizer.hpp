#pragma once
// Speaks one Cadenzo chunk: the encoder predicts a log duration and a latent prior (mean and
// log standard deviation) per symbol; each symbol's prior is repeated over its frames and
// sampled with seeded Gaussian noise; the synthesizer model of the smallest frame bucket
// that holds the frames renders the latent; the audio is cut to the frames, faded for 5 ms
// at both ends and clamped to [-1, 1].
//
//     CadenzoSynthesizer synthesizer(store, CadenzoVariant::micro);
//     auto samples = synthesizer.synthesize(CadenzoSymbols::intersperse(ids), 0.667F, 1.0F, 7);
//
// Holds no state between calls (each call has its own noise generator), so calls from
// several threads may overlap; the models belong to the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sonwright/tts/cadenzo/CadenzoConstants.hpp"

namespace sonwright {

class CadenzoModelStore;

// The latent noise: SplitMix64 steps (seed 0 replaced by the increment), uniforms in (0, 1]
// from the top 24 bits, and Box–Muller pairs whose sine half is kept for the next draw, all
// in single precision. A plain value; one owner at a time.
struct CadenzoNoise {
    std::uint64_t state;
    std::optional<float> cached;

    explicit CadenzoNoise(std::uint64_t seed);
    float nextUniform();
    float nextGaussian();
};

class CadenzoSynthesizer {
public:
    CadenzoSynthesizer(std::shared_ptr<CadenzoModelStore> store, CadenzoVariant variant);

    // `tokens` are the chunk's interspersed ids. Throws CadenzoError: inputProcessingFailed
    // for 0 or more than 512 ids, encoder outputs shorter than their layouts, durations that
    // are not finite or too large to count, or a zero frame total (all before the latent is
    // built); durationOverflow past 2048 frames; predictionFailed for a failed prediction,
    // a missing output or one that is not a float array; notInitialized and the store's
    // loading errors.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    // The latent, channels × bucket: frame t of position j's run holds that position's prior
    // (mP, logsP laid out channels × 512) plus noiseScale × ε × exp(logsP), ε drawn from
    // CadenzoNoise(noiseSeed) position by position, frame by frame, channel by channel; frames
    // past the durations' total (at most `bucket`) stay 0.
    static std::vector<float> sampleLatent(const std::vector<float>& mP, const std::vector<float>& logsP,
                                           const std::vector<std::int64_t>& durations, std::size_t channels,
                                           std::size_t bucket, float noiseScale, std::uint64_t noiseSeed);

    // Multiplies the first and last min(N / 2, 120) samples by i / f; fewer than 2 samples
    // stay as they are.
    static void edgeFade(std::vector<float>& samples);

private:
    std::shared_ptr<CadenzoModelStore> store_;
    CadenzoVariant variant_;
};

}  // namespace sonwright

#pragma once
// The starting latent of Supertonic-3's denoising: Gaussian noise for the longest duration
// of a batch, zeroed past each item's own length, with the matching latent mask.
//
//     auto noisy = Supertonic3LatentSampler::sampleNoisyLatent({2.0F}, 44100, 512, 6, 24);
//     // noisy.dims = {1, 144, 29}
//
// Pure apart from the uniform source; any thread.

#include <cstdint>
#include <functional>
#include <vector>

namespace sonwright {

struct Supertonic3LatentSampler {
    Supertonic3LatentSampler() = delete;

    // A uniform float in [0, 1).
    using UniformSource = std::function<float()>;

    struct Dims {
        std::int64_t bsz = 0;
        std::int64_t channels = 0;
        std::int64_t length = 0;
        bool operator==(const Dims&) const = default;
    };
    struct NoisyLatent {
        std::vector<float> noisyLatent;  // bsz × channels × length, channel-major per item
        std::vector<float> latentMask;   // bsz × length
        Dims dims;
    };

    // 24-bit uniform values from the operating system's random source (getrandom(2)),
    // unseeded, read in blocks. Each call gives a source of its own; one source is not
    // safe to share between threads.
    static UniformSource systemUniformSource();

    // Noise of bsz × (chunkCompress × latentDim) × ⌈truncate(max duration × sampleRate) ÷
    // (baseChunkSize × chunkCompress)⌉ values by the Box–Muller cosine branch, two draws
    // per value; frames past an item's own length are zero.
    static NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate,
                                         std::int64_t baseChunkSize, std::int64_t chunkCompress,
                                         std::int64_t latentDim, const UniformSource& rng = systemUniformSource());

    // lengths.size() rows of maxLen values: ones at 0 … min(length, maxLen) − 1, zeros after.
    static std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);
};

}  // namespace sonwright

#pragma once
// The reproducible noise source of PocketTTS synthesis: a xoshiro256** generator seeded with
// SplitMix64, and the draws made from its 64-bit words (a bounded integer by Lemire's
// multiply-and-reject method, a closed-range uniform float and a standard-normal float),
// all in exact 64-bit wrapping arithmetic and single precision so that a seed gives the
// same noise on every machine.
//
//     SeededRNG generator(resolvedSeed(request.seed));  // absent: a fresh secure seed
//     float noise = randomStandardNormal(generator);
//
// A plain value: a copy continues the same sequence independently of its source. Not for
// concurrent use of one value.

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>

#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

// Anything that yields 64 random bits per call; the draws below take any such generator.
template <typename Generator>
concept RandomWordSource = requires(Generator& generator) {
    { generator.next() } -> std::same_as<std::uint64_t>;
};

class SeededRNG {
public:
    // The four state words are the first four outputs of SplitMix64 started at `seed`; every
    // seed is valid and none gives the all-zero state.
    explicit SeededRNG(std::uint64_t seed) {
        SplitMix64 seeding(seed);
        for (auto& word : state_) word = seeding.next();
    }

    // The next xoshiro256** output; advances the state.
    std::uint64_t next() {
        auto& [s0, s1, s2, s3] = state_;
        const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
        const std::uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = std::rotl(s3, 45);
        return result;
    }

    // The words s0, s1, s2, s3.
    const std::array<std::uint64_t, 4>& state() const { return state_; }

private:
    std::array<std::uint64_t, 4> state_{};
};

// A uniform integer in [0, bound) from the low 32 bits of the generator's words; a draw that
// lands in the biased zone is rejected and another word taken. `bound` must not be 0.
template <RandomWordSource Generator>
std::uint32_t randomBelow(Generator& generator, std::uint32_t bound) {
    auto draw = [&] { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator.next())) * bound; };
    std::uint64_t product = draw();
    if (static_cast<std::uint32_t>(product) < bound) {
        const std::uint32_t threshold = (0U - bound) % bound;
        while (static_cast<std::uint32_t>(product) < threshold) product = draw();
    }
    return static_cast<std::uint32_t>(product >> 32);
}

// A uniform float in the closed range [lower, upper]: one of the 2^24 + 1 evenly spaced
// values, so both ends can come out exactly.
template <RandomWordSource Generator>
float randomUniformClosed(Generator& generator, float lower, float upper) {
    constexpr std::uint32_t steps = (1U << 24) + 1;
    const float unit = static_cast<float>(randomBelow(generator, steps)) * 0x1p-24F;
    return (upper - lower) * unit + lower;
}

// A standard-normal float by Box–Muller, cosine branch only: two uniform draws from [0, 1],
// the first lifted by the smallest subnormal so that a draw of 0 still gives a finite value
// (at most about 14.37 in magnitude). Nothing carries over between calls.
template <RandomWordSource Generator>
float randomStandardNormal(Generator& generator) {
    // 6.283185: one unit in the last place below 2π in single precision.
    constexpr float twoPiBelow = std::bit_cast<float>(0x40C90FDAU);
    const float u1 = randomUniformClosed(generator, 0.0F, 1.0F) + 0x1p-149F;
    const float u2 = randomUniformClosed(generator, 0.0F, 1.0F);
    return std::sqrt(-2.0F * std::log(u1)) * std::cos(twoPiBelow * u2);
}

// 64 bits from the operating system's secure random source (getrandom(2)), fresh on every
// call. Throws std::system_error when the source cannot be read.
std::uint64_t secureRandomSeed();

// The seed rule of the synthesis entry points: a given seed is used as it is; an absent one
// is replaced by a fresh value from `source` (by default the secure random source), so
// output is reproducible only when a seed is given.
template <std::invocable Source>
std::uint64_t resolvedSeed(std::optional<std::uint64_t> seed, Source&& source) {
    return seed ? *seed : static_cast<std::uint64_t>(source());
}
inline std::uint64_t resolvedSeed(std::optional<std::uint64_t> seed) { return resolvedSeed(seed, secureRandomSeed); }

}  // namespace sonwright

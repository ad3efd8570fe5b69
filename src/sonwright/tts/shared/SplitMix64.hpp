#pragma once
// SplitMix64, the seeded 64-bit generator the synthesis families draw their sampling and
// noise from: one word of state, advanced by the golden-ratio increment and mixed by two
// multiply-xor-shift rounds. All arithmetic wraps modulo 2^64, so a seed gives the same
// sequence on every machine.
//
//     SplitMix64 generator(seed);              // seed 0 is valid and used as it is
//     float noise = static_cast<float>(generator.nextGaussian());
//
// A plain value: a copy continues the same sequence independently of its source. One owner
// at a time; not for concurrent use of one value.

#include <cmath>
#include <cstdint>

namespace sonwright {

struct SplitMix64 {
    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ULL;

    std::uint64_t state = 0;

    constexpr explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    // The next 64-bit output; advances the state by one increment.
    constexpr std::uint64_t next() {
        state += increment;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A double in [0, 1): the top 53 bits of one output, one of 2^53 evenly spaced values.
    constexpr double nextUniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }

    // A standard-normal value by Box–Muller, cosine branch only, from two uniforms drawn in
    // order (two outputs per value). The first is raised to 1e-12 when at most that, so a
    // draw of 0 still gives a finite value (|value| ≤ sqrt(−2 ln 1e-12) ≈ 7.43).
    double nextGaussian() {
        double u1 = nextUniform();
        if (u1 <= 1e-12) u1 = 1e-12;
        const double u2 = nextUniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

}  // namespace sonwright

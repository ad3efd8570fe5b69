#pragma once
// Gaussian noise for the flow and vocoder inputs, drawn from the synthesis's SplitMix64.
// Each value takes exactly two generator outputs, and the k-th output depends only on the
// seed and k, so the values can be made in parallel blocks that each start from their own
// offset: the result is bit-identical to drawing them one after the other.
//
//     ChatterboxNoise::fillGaussian(noise, rng);   // rng ends as if it had drawn them all
//
// Stateless; the blocks run on threads of their own and are joined before the call returns.

#include <cstddef>
#include <span>

namespace sonwright {

struct SplitMix64;

struct ChatterboxNoise {
    ChatterboxNoise() = delete;

    // Fills `values` with nextGaussian() draws of `rng` rounded to float, in order, and
    // advances `rng` by 2 × values.size() outputs. `blocks` 0 picks a count from the machine
    // (one block for small fills); 1 draws serially.
    static void fillGaussian(std::span<float> values, SplitMix64& rng, unsigned blocks = 0);

    // The generator as it stands after `outputs` more outputs of `rng`.
    static SplitMix64 advanced(const SplitMix64& rng, std::size_t outputs);
};

}  // namespace sonwright

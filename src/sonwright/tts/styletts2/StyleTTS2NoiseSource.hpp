#pragma once
// The seeded Gaussian noise the StyleTTS2 diffusion sampler starts from, and the Karras
// sigma schedule it walks down.
//
//     StyleTTS2NoiseSource noise(seed);          // seed 0 means the fixed default seed
//     std::vector<float> x = noise.nextGaussianArray(256);
//
// A plain value: a copy continues the same sequence independently. One owner at a time.

#include <cstdint>
#include <vector>

namespace sonwright {

struct StyleTTS2NoiseSource {
    static constexpr std::uint64_t defaultSeed = 0xdeadbeefcafebabeULL;

    std::uint64_t state = 0;  // the SplitMix64 state

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? defaultSeed : seed) {}

    // One standard-normal value: Box–Muller (cosine half) over two consecutive uniforms, in
    // double precision; a uniform of exactly 0 becomes the smallest normal double first.
    float nextGaussian();
    // `count` values of nextGaussian() in order.
    std::vector<float> nextGaussianArray(std::size_t count);
};

struct StyleTTS2DiffusionSchedule {
    StyleTTS2DiffusionSchedule() = delete;

    // numSteps values from sigmaMax down to sigmaMin, evenly spaced in sigma^(1/rho), then a
    // final 0. Throws StyleTTS2Error.invalidTensorShape when numSteps < 2.
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace sonwright

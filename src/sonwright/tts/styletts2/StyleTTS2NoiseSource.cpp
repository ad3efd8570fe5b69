/*
 * Draws reproducible Gaussian noise and builds the falling list of noise levels for the sampler;
 * the two parts share no state.
 */
#include "sonwright/tts/styletts2/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "sonwright/tts/shared/SplitMix64.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

float StyleTTS2NoiseSource::nextGaussian() {
    SplitMix64 generator(state);
    // ln(0) is −∞: a zero draw is lifted to the smallest normal double, not clamped further.
    const auto uniform = [&generator] {
        const double u = generator.nextUniform();
        return u == 0.0 ? std::numeric_limits<double>::min() : u;
    };
    // Two separate statements fix the order of the draws, which the sequence for a seed depends
    // on. With the lifted minimum, ln(u1) is about −708.4, so the result stays within about ±37.6.
    const double u1 = uniform();
    const double u2 = uniform();
    // Without this write-back every call would return the same value.
    state = generator.state;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::size_t count) {
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2) {
        throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "at least 2 steps", std::to_string(numSteps));
    }
    // For 3 steps from 9 to 1 with rho 2, a = 3 and b = 1, the points between them are 3, 2 and 1,
    // and the result is 9, 4, 1, 0. The check above also keeps numSteps − 1 from being zero in the
    // division.
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace sonwright

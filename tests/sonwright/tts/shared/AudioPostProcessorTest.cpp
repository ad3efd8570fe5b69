/*
 * Checks the in-place audio filters of AudioPostProcessor on very short arrays, constant signals
 * and generated sines, all at one sample rate. One table wraps each filter as a callable on a span
 * and drives the length checks; a second compares the level before and after a filter with an
 * expected gain. The last test rebuilds the combined pass from the separate filters and asks for
 * identical samples, which pins both their order and their settings.
 */
#include "sonwright/tts/shared/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

namespace {

using sonwright::AudioPostProcessor;
using Samples = std::vector<float>;

constexpr float kRate = 24000.0f;

// The phase comes from the sample index in double, not from a running sum, so rounding does not
// build up over long signals.
Samples sine(float frequency, std::size_t count, float amplitude = 0.5f) {
    Samples samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kRate));
    }
    return samples;
}

// Root mean square of the second half, once the filter has settled.
double settledLevel(const Samples& samples) {
    double sum = 0;
    const std::size_t from = samples.size() / 2;
    for (std::size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    // An empty vector would divide zero by zero here, so callers must pass at least one sample.
    return std::sqrt(sum / static_cast<double>(samples.size() - from));
}

using Filter = std::function<void(std::span<float>)>;

const struct NamedFilter {
    const char* name;
    Filter apply;
    // Smallest sample count the filter changes. The combined pass has 2, because its rumble filter
    // already acts where the de-esser still needs 3.
    std::size_t shortestFiltered;
    bool keepsFirstSample;  // the one-pole filters start from the first sample; the biquad from rest
} kFilters[] = {
    {"removeRumble", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, kRate, 80); }, 2, true},
    {"smoothHighFrequencies", [](std::span<float> s) { AudioPostProcessor::smoothHighFrequencies(s, kRate, 1000); }, 2, true},
    {"deEss", [](std::span<float> s) { AudioPostProcessor::deEss(s, kRate, 6000, -6); }, 3, false},
    {"applyTtsPostProcessing", [](std::span<float> s) { AudioPostProcessor::applyTtsPostProcessing(s, kRate, -6, true); }, 2, false},
};

TEST(AudioPostProcessor, LeavesArraysTooShortForTheFilterAlone) {
    const Samples input{0.9f, -0.7f, 0.4f};
    for (const auto& filter : kFilters) {
        for (std::size_t count = 0; count <= input.size(); ++count) {
            SCOPED_TRACE(testing::Message() << filter.name << ", " << count << " samples");
            Samples samples(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(count));
            filter.apply(samples);
            const bool changed = samples != Samples(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(count));
            // With two samples deEss must change nothing (2 < 3), while removeRumble must change
            // something (2 >= 2).
            EXPECT_EQ(changed, count >= filter.shortestFiltered);
            if (count > 0 && filter.keepsFirstSample) {
                EXPECT_EQ(samples[0], input[0]) << "the first sample keeps its value";
            }
        }
    }
}

TEST(AudioPostProcessor, TakesAConstantSignalAsEachFilterShould) {
    Samples rumble(500, 0.3f);
    AudioPostProcessor::removeRumble(rumble, kRate, 80);
    EXPECT_EQ(rumble[0], 0.3f);
    // Exact zeros mean that the kept first sample is not also used as past output: a one-pole
    // high-pass fed that way would start near 0.29 and only decay slowly.
    for (std::size_t i = 1; i < rumble.size(); ++i) ASSERT_EQ(rumble[i], 0.0f) << "sample " << i;

    Samples smooth(500, 0.3f);
    AudioPostProcessor::smoothHighFrequencies(smooth, kRate, 10000);
    for (float sample : smooth) ASSERT_FLOAT_EQ(sample, 0.3f);
}

TEST(AudioPostProcessor, DeEssAtZeroDecibelsLeavesTheSignalAsItIs) {
    const Samples input = sine(7000, 2000);
    Samples samples = input;
    AudioPostProcessor::deEss(samples, kRate, 6000, 0);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(samples[i], input[i], 1e-5f) << "sample " << i;
}

TEST(AudioPostProcessor, CutsOnlyTheBandEachFilterIsFor) {
    const struct {
        const char* name;
        Filter apply;
        float frequency;
        // Gain is the level after the filter over the level before. A tenfold check by hand: 10 Hz
        // against an 80 Hz corner gives about 10/80 = 0.125, and -6 dB is about 0.5. Smoothing at
        // its corner expects 0.67, not the analog 0.707, because of the discrete one-pole form at
        // this rate; 0.707 would fall outside the tolerance.
        double gain, tolerance;
    } cases[] = {
        {"rumble below the corner", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, kRate, 80); }, 10, 0.125, 0.02},
        {"speech above the rumble corner", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, kRate, 80); }, 1000, 0.99, 0.02},
        {"sibilance above the shelf", [](std::span<float> s) { AudioPostProcessor::deEss(s, kRate, 6000, -6); }, 11000, 0.5, 0.02},
        {"speech below the shelf", [](std::span<float> s) { AudioPostProcessor::deEss(s, kRate, 6000, -6); }, 300, 1.0, 0.01},
        {"smoothing at its corner", [](std::span<float> s) { AudioPostProcessor::smoothHighFrequencies(s, kRate, 1000); }, 1000, 0.67, 0.02},
        {"smoothing well below its corner", [](std::span<float> s) { AudioPostProcessor::smoothHighFrequencies(s, kRate, 10000); }, 200, 1.0, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two seconds of signal, so the measured second half holds whole cycles even at 10 Hz.
        Samples samples = sine(c.frequency, 48000);
        const double before = settledLevel(samples);
        c.apply(samples);
        EXPECT_NEAR(settledLevel(samples) / before, c.gain, c.tolerance);
    }
}

TEST(AudioPostProcessor, CombinedPassRunsTheFiltersInOrderAsAsked) {
    Samples input = sine(150, 4800);
    const Samples treble = sine(9000, 4800, 0.25f);
    // The 9000 Hz part gives the de-esser and the smoother something to cut; 150 Hz alone would
    // hardly show them.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += treble[i];

    const auto rumbleOnly = [&] {
        Samples s = input;
        AudioPostProcessor::removeRumble(s, kRate, 80);
        return s;
    }();
    // None of these amounts is below zero, and NaN fails every ordered comparison, so de-essing
    // must be skipped. Exact equality is asked for, as even a 0 dB shelf could alter samples by
    // rounding.
    for (float amount : {0.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(amount);
        Samples samples = input;
        AudioPostProcessor::applyTtsPostProcessing(samples, kRate, amount, false);
        EXPECT_EQ(samples, rumbleOnly);
    }

    Samples expected = rumbleOnly;
    AudioPostProcessor::deEss(expected, kRate, 6000, -6);
    AudioPostProcessor::smoothHighFrequencies(expected, kRate, 10000);
    Samples samples = input;
    AudioPostProcessor::applyTtsPostProcessing(samples, kRate, -6, true);
    EXPECT_EQ(samples, expected);
    // Guards against a pass that matches only because the later filters did nothing.
    EXPECT_NE(samples, rumbleOnly);
}

}  // namespace

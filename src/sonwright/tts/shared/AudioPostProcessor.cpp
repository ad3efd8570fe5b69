/*
 * Recursive filters rewrite a span of speech samples in place, carrying their memory from sample
 * to sample in local variables. The two first-order filters get one coefficient from an RC time
 * constant and the sample period, while the shelf computes five biquad coefficients. The last
 * method chains them, so each filter reads what the one before it wrote.
 */
#include "sonwright/tts/shared/AudioPostProcessor.hpp"

#include <cmath>
#include <cstddef>

namespace sonwright {

namespace {

// Every corner frequency becomes an angular value with this single-precision 2π.
constexpr float twoPi = 6.283185f;
// Shelf slope divisor: a shelf quality of 0.707.
constexpr float shelfSlopeDivisor = 1.414f;
// Decibels to the amplitude factor of a shelf filter.
constexpr float decibelDivisor = 40.0f;

}  // namespace

void AudioPostProcessor::removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 80 Hz and 24000 samples a second, rc is about 0.00199 and dt about 0.0000417, so alpha is
    // about 0.979.
    const float alpha = rc / (rc + dt);
    float previousInput = samples[0];
    float y = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Copied first because the write below replaces samples[i], while the next step needs the
        // unfiltered value for its difference.
        const float input = samples[i];
        y = alpha * (y + input - previousInput);
        previousInput = input;
        samples[i] = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * twoPi);
    const float dt = 1.0f / sampleRate;
    // A higher cutoff brings this nearer 1 and smooths less: 10000 Hz at 24000 samples a second
    // gives about 0.72.
    const float a = dt / (dt + rc);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = (1.0f - a) * y + a * samples[i];
        samples[i] = y;
    }
}

void AudioPostProcessor::deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // The square root of the shelf's amplitude gain: -6 dB gives about 0.71, and the top of the
    // band is scaled by its square, about 0.5.
    const float A = std::pow(10.0f, reductionDb / decibelDivisor);
    const float w0 = cutoffHz * twoPi / sampleRate;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float g = 2.0f * std::sqrt(A) * s / shelfSlopeDivisor;

    // Audio EQ Cookbook high shelf, normalised by a0.
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + g;
    const float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + g) / a0;
    const float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) / a0;
    const float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - g) / a0;
    const float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c) / a0;
    const float a2 = ((A + 1.0f) - (A - 1.0f) * c - g) / a0;

    // Transposed direct form II.
    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        // z1 needs the z2 of the previous sample, so it is updated first.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(samples, sampleRate, rumbleCutoffHz);
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, deEssCutoffHz, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, smoothingCutoffHz);
}

}  // namespace sonwright

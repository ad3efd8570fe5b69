#pragma once
// Clean-up filters for synthesized speech, each changing one mono array of 32-bit float
// samples in place in a single pass: removal of low-frequency rumble, a de-essing shelf cut of
// the high frequencies, a gentle high-frequency smoothing, and the three in a fixed order.
//
//     sonwright::AudioPostProcessor::removeRumble(samples, 24000, 80);
//
// All arithmetic is in single precision; the coefficients are computed once per call and
// nothing is allocated. No state is kept between calls: any thread, on different arrays at
// once. Sample rates and corner frequencies must be positive: zero gives infinite or NaN
// samples.

#include <span>

namespace sonwright {

struct AudioPostProcessor {
    AudioPostProcessor() = delete;

    // First-order RC high-pass at `cutoffHz`. The filter starts from rest, so the first
    // sample keeps its value and a constant signal becomes that sample followed by zeros.
    // Fewer than two samples are left alone.
    static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

    // One-pole low-pass at `cutoffHz`, starting from the first sample (which keeps its value):
    // a constant signal passes unchanged. Fewer than two samples are left alone.
    static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

    // High-shelf biquad (shelf quality 0.707) above `cutoffHz` with a gain of `reductionDb`
    // decibels (negative values cut; 0 leaves the signal as it is, up to rounding), starting
    // from rest. Fewer than three samples are left alone.
    static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

    // removeRumble at 80 Hz; then, when `deEssAmount` is below 0 (zero, positive and NaN skip
    // it), deEss at 6000 Hz with that gain; then, when `smoothing` is set,
    // smoothHighFrequencies at 10000 Hz.
    static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

    static constexpr float rumbleCutoffHz = 80.0f;
    static constexpr float deEssCutoffHz = 6000.0f;
    static constexpr float smoothingCutoffHz = 10000.0f;
};

}  // namespace sonwright

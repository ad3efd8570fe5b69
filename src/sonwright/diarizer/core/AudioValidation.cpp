/*
 * Checks a buffer of samples for length and level, and an embedding for finite values and
 * magnitude, both through one float sum of squares. The audio check collects its problems before
 * deciding validity, whereas the embedding check stops at the first failure.
 */
#include "sonwright/diarizer/core/AudioValidation.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

namespace {

constexpr float sampleRate = 16000.0f;
constexpr float minimumSeconds = 1.0f;
constexpr float minimumLevel = 0.01f;
constexpr float minimumEmbeddingNorm = 0.1f;

// Accumulated in 32-bit float in sample order, so that the limits are met exactly as stated.
float sumOfSquares(std::span<const float> values) {
    float sum = 0.0f;
    for (const float value : values) sum += value * value;
    return sum;
}

float rootMeanSquare(std::span<const float> samples) {
    // Avoids 0 / 0, whose NaN would compare false against the level limit; an empty buffer
    // therefore reports all three issues.
    if (samples.empty()) return 0.0f;
    return std::sqrt(sumOfSquares(samples) / static_cast<float>(samples.size()));
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / sampleRate;
    if (result.durationSeconds < minimumSeconds) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (rootMeanSquare(samples) < minimumLevel) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    // Needed before the norm: an infinite value would give an infinite norm, which passes the
    // comparison below.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) return false;
    return std::sqrt(sumOfSquares(embedding)) > minimumEmbeddingNorm;
}

}  // namespace sonwright

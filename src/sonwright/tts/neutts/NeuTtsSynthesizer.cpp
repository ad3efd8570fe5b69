#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

using SynthesisError = NeuTtsSynthesizer::SynthesisError;

SynthesisError SynthesisError::missingOutput(const std::string& name) {
    return SynthesisError(Kind::missingOutput, "Model output '" + name + "' missing or has unexpected type", name);
}

SynthesisError SynthesisError::noSpeechGenerated() {
    return SynthesisError(Kind::noSpeechGenerated, "The language model produced no speech tokens");
}

SynthesisError SynthesisError::noCandidate() {
    return SynthesisError(Kind::noCandidate, "No token could be drawn: every score is excluded or not a number");
}

SynthesisError SynthesisError::invalidTopK(std::int64_t k) {
    return SynthesisError(Kind::invalidTopK, "topK must be at least 1 (got " + std::to_string(k) + ")");
}

std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    if (k < 1) throw SynthesisError::invalidTopK(k);
    const auto slotCount = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(logits.size())));
    if (slotCount == 0) throw SynthesisError::noCandidate();

    constexpr float empty = -std::numeric_limits<float>::infinity();
    std::vector<float> scores(slotCount, empty);
    std::vector<std::int64_t> ids(slotCount, -1);
    std::size_t weakest = 0;
    for (std::size_t id = 0; id < logits.size(); ++id) {
        const float score = logits[id];
        if (excluding && static_cast<std::int64_t>(id) == *excluding) continue;
        if (!(score > scores[weakest])) continue;
        scores[weakest] = score;
        ids[weakest] = static_cast<std::int64_t>(id);
        weakest = 0;
        for (std::size_t j = 1; j < slotCount; ++j) {
            if (scores[j] < scores[weakest]) weakest = j;
        }
    }
    // Slots fill from slot 0 upward, so the filled ones are a prefix.
    const auto filled = static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [](auto id) { return id >= 0; }));
    if (filled == 0) throw SynthesisError::noCandidate();

    const float best = *std::max_element(scores.begin(), scores.end());
    const float inverseTemperature = 1.0f / std::max(temperature, 1e-6f);
    std::vector<float> weights(slotCount, 0.0f);
    float sum = 0.0f;
    for (std::size_t j = 0; j < filled; ++j) {
        weights[j] = std::exp((scores[j] - best) * inverseTemperature);
        sum += weights[j];
    }
    if (!(sum > 0.0f)) return ids[0];

    float u = static_cast<float>(rng.nextUniform());
    for (std::size_t j = 0; j < filled; ++j) {
        u -= weights[j] / sum;
        if (u <= 0.0f) return ids[j];
    }
    return ids[filled - 1];
}

}  // namespace sonwright

// The Multilingual token sampler: penalty, temperature, softmax, min-p, top-p, one draw.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

// Floor for the divisor: temperature 0 scales the logits by about a million, which makes the draw
// nearly greedy, instead of dividing by zero.
constexpr float leastTemperature = 1e-6F;

void applyRepetitionPenalty(std::vector<float>& logits, const std::vector<std::int64_t>& generated, float penalty) {
    // The set makes a token that occurs many times pay the penalty once.
    const std::unordered_set<std::int64_t> distinct(generated.begin(), generated.end());
    for (const auto id : distinct) {
        if (id < 0 || id >= static_cast<std::int64_t>(logits.size())) continue;
        auto& value = logits[static_cast<std::size_t>(id)];
        // With a penalty above 1 both branches lower the logit: at 1.25, 2.0 becomes 1.6 and -2.0
        // becomes -2.5. Dividing a negative logit would raise it.
        value = value >= 0.0F ? value / penalty : value * penalty;
    }
}

std::vector<float> softmax(const std::vector<float>& logits) {
    float largest = -std::numeric_limits<float>::infinity();
    for (const float value : logits) {
        if (value > largest) largest = value;  // NaN never wins
    }
    std::vector<float> p(logits.size());
    float sum = 0.0F;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the largest logit makes the top exponent 0, so exp does not overflow on
        // large logits. A NaN logit turns the sum and thus every probability into NaN, and
        // `sample` then returns 0.
        p[i] = std::exp(logits[i] - largest);
        sum += p[i];
    }
    for (auto& value : p) value /= sum;
    return p;
}

void applyMinP(std::vector<float>& p, float minP) {
    float largest = 0.0F;
    for (const float value : p) {
        if (value > largest) largest = value;
    }
    // Relative to the best token: with minP 0.05 and a largest probability of 0.5, everything
    // below 0.025 is dropped. For minP up to 1 the best token itself stays, so `kept` is above
    // zero.
    const float threshold = minP * largest;
    float kept = 0.0F;
    for (auto& value : p) {
        if (value < threshold) value = 0.0F;
        kept += value;
    }
    for (auto& value : p) value /= kept;
}

void applyTopP(std::vector<float>& p, float topP) {
    // NaN sorts as the least probable, so the order stays a strict weak one.
    const auto key = [&](std::size_t i) { return std::isnan(p[i]) ? -std::numeric_limits<float>::infinity() : p[i]; };
    std::vector<std::size_t> order(p.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps equal probabilities in id order, so the cut among ties is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    float mass = 0.0F;
    std::size_t position = 0;
    for (; position < order.size(); ++position) {
        mass += p[order[position]];
        // The token that crosses the limit is kept, so at least one survives. For 0.5, 0.3, 0.2
        // and topP 0.7 the mass stops at 0.8, and the first two become 0.625 and 0.375.
        if (mass >= topP) {
            ++position;
            break;
        }
    }
    for (; position < order.size(); ++position) p[order[position]] = 0.0F;
    for (auto& value : p) value /= mass;
}

}  // namespace

std::int64_t ChatterboxSynthesizer::sample(std::vector<float>& logits, const std::vector<std::int64_t>& generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng) {
    if (repetitionPenalty != 1.0F) applyRepetitionPenalty(logits, generated, repetitionPenalty);
    if (temperature != 1.0F && !logits.empty()) {
        const float scale = 1.0F / std::max(temperature, leastTemperature);
        for (auto& value : logits) value *= scale;
    }
    auto p = softmax(logits);
    if (minP > 0.0F && !p.empty()) applyMinP(p, minP);
    if (topP < 1.0F && !p.empty()) applyTopP(p, topP);

    // Exactly one draw per call, whatever the filters left, which keeps the generator in step with
    // the number of tokens sampled.
    auto u = static_cast<float>(rng.nextUniform());
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i] > 0.0F)) continue;  // zero, negative or NaN
        lastPositive = static_cast<std::int64_t>(i);
        // Walks the cumulative sum: with 0.625 and 0.375, u = 0.7 leaves 0.075 after the first and
        // falls below zero at the second, giving index 1.
        u -= p[i];
        if (u <= 0.0F) return lastPositive;
    }
    // Rounding can leave `u` slightly above zero at the end, and then the last possible token is
    // taken; with no positive probability at all the result is 0.
    return std::max<std::int64_t>(lastPositive, 0);
}

}  // namespace sonwright

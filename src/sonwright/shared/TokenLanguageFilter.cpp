/*
 * Chooses the strongest candidate whose vocabulary text passes a scalar-by-scalar script check,
 * and gives it a probability. filterTopK looks up each id, has isWrittenIn decode the text, and
 * remembers the index of the best logit. Only then does softmaxProbability run, over the rejected
 * candidates too, so filtering does not inflate the result.
 */
#include "sonwright/shared/TokenLanguageFilter.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

constexpr char32_t wordBoundary = 0x2581;
constexpr char32_t replacementCharacter = 0xFFFD;

// Subtracting the largest logit keeps the exponents at or below zero, so exp cannot overflow. For
// logits 100 and 99 with 99 chosen: e^-1 / (1 + e^-1), about 0.27.
double softmaxProbability(std::span<const float> logits, float chosen) {
    float largest = -std::numeric_limits<float>::infinity();
    for (float logit : logits) largest = std::max(largest, logit);
    if (!std::isfinite(largest)) return 0;
    double sum = 0;
    for (float logit : logits) sum += std::exp(static_cast<double>(logit) - largest);
    // Written as a negation so that a NaN sum, caused by a NaN logit, also gives 0.
    if (!(sum > 0)) return 0;
    const double probability = std::exp(static_cast<double>(chosen) - largest) / sum;
    if (std::isnan(probability) || probability < 0) return 0;
    return std::min(probability, 1.0);
}

}  // namespace

bool TokenLanguageFilter::isWrittenIn(std::string_view text, Script script) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, i, length, scalar);
        const char32_t value = scalar < 0 ? replacementCharacter : static_cast<char32_t>(scalar);
        if (value == wordBoundary) continue;
        if (!acceptsScalar(script, value)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < n; ++k) {
        const auto entry = vocabulary.find(topKIds[k]);
        if (entry == vocabulary.end() || !isWrittenIn(entry->second, preferredScript)) continue;
        if (!best || topKLogits[k] > topKLogits[*best]) best = k;
    }
    if (!best) return std::nullopt;
    // Cut to n so that logits without a matching id stay out of the sum.
    const auto logits = topKLogits.first(n);
    return Choice{topKIds[*best], static_cast<float>(softmaxProbability(logits, logits[*best]))};
}

}  // namespace sonwright

/*
 * Scales vectors to unit length and sums exponentials in log space, in single precision and with
 * guards for empty and extreme input.
 */
#include "sonwright/diarizer/core/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> values) {
    std::vector<float> result(values.begin(), values.end());
    if (result.empty()) return result;
    float sumOfSquares = 0.0f;
    for (const float value : values) sumOfSquares += value * value;
    // The floor avoids dividing by zero. For (3, 4) the norm is 5, the scale 0.2 and the result
    // (0.6, 0.8).
    const float scale = 1.0f / std::max(std::sqrt(sumOfSquares), 1e-12f);
    for (float& value : result) value *= scale;
    return result;
}

float VDSPOperations::logSumExp(std::span<const float> values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    const float largest = *std::max_element(values.begin(), values.end());
    // Shifting by an infinite maximum would give inf - inf; the sum is that maximum itself.
    if (std::isinf(largest)) return largest;
    float sum = 0.0f;
    // The largest entry adds exp(0) = 1, so the sum cannot vanish before the log. Two entries of
    // 1000 give 1000 + ln 2.
    for (const float value : values) sum += std::exp(value - largest);
    return largest + std::log(sum);
}

}  // namespace sonwright

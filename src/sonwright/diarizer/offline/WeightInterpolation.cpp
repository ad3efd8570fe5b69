/*
 * Computes linear resampling taps for one pair of lengths, then applies them to sequences. The
 * constructor works out two neighbouring source indices and their weights for each output
 * position; interpolate only reads these arrays, so one set of taps serves many inputs. Lengths
 * below 1 and inputs too short for the taps end in a processingFailed error.
 */
#include "sonwright/diarizer/offline/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"

namespace sonwright {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength,
                                                                          std::int64_t outputLength)
    : outputLength(outputLength) {
    if (inputLength < 1 || outputLength < 1) {
        throw OfflineDiarizationError::processingFailed("Weight interpolation needs lengths of at least 1, got " +
                                                        std::to_string(inputLength) + " to " +
                                                        std::to_string(outputLength));
    }
    const auto count = static_cast<std::size_t>(outputLength);
    lowerIndices.reserve(count);
    upperIndices.reserve(count);
    lowerWeights.reserve(count);
    upperWeights.reserve(count);
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const float last = static_cast<float>(inputLength - 1);
    for (std::int64_t i = 0; i < outputLength; ++i) {
        // The centre of output cell i on the source cells.
        float pos = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        // Clamping to the first and last source cell copies the edge values instead of
        // extrapolating. From 2 to 4 values the scale is 2 and the raw positions -0.25, 0.25, 0.75
        // and 1.25 become 0, 0.25, 0.75 and 1.
        if (pos > last) pos = last;
        if (pos <= 0.0f) pos = 0.0f;
        const auto lower = static_cast<std::int64_t>(std::floor(pos));
        // At the last cell both taps name the same index, so the upper read stays inside the
        // input; its weight is then 0.
        const auto upper = std::min(lower + 1, inputLength - 1);
        const float frac = pos - static_cast<float>(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        lowerWeights.push_back(1.0f - frac);
        upperWeights.push_back(frac);
        maxSourceIndex = std::max(maxSourceIndex, upper);
    }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(std::span<const float> input) const {
    if (input.empty()) return {};
    // The highest tap decides, not the length the taps were built for: 4 to 1 reads indices 1 and
    // 2, so three values are enough.
    if (static_cast<std::int64_t>(input.size()) <= maxSourceIndex) {
        throw OfflineDiarizationError::processingFailed("Weight interpolation got " + std::to_string(input.size()) +
                                                        " values; its taps read up to index " +
                                                        std::to_string(maxSourceIndex));
    }
    std::vector<float> output(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Two rounded products, then their sum: no fused multiply-add.
        const float low = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float high = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        output[i] = low + high;
    }
    return output;
}

}  // namespace sonwright

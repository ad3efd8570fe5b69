#pragma once
// Linear resampling of a per-frame activity sequence to another frame count, with the
// half-cell convention (unaligned corners) of common tensor libraries: the edge values are
// copied when upsampling and nothing is extrapolated. The taps are computed once per pair
// of lengths and applied to any number of sequences. Pure values; any thread.
//
//     WeightInterpolation::InterpolationCoefficients taps(589, 589 * 2);
//     auto resampled = taps.interpolate(mask);

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct WeightInterpolation {
    WeightInterpolation() = delete;

    struct InterpolationCoefficients {
        // Per output position: the two source indices and their factors (summing to 1).
        std::vector<std::int64_t> lowerIndices;
        std::vector<std::int64_t> upperIndices;
        std::vector<float> lowerWeights;
        std::vector<float> upperWeights;
        // The largest upper index: an input must hold more values than this.
        std::int64_t maxSourceIndex = 0;
        std::int64_t outputLength = 0;

        // Throws OfflineDiarizationError processingFailed when a length is below 1.
        InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

        // outputLength values (none for an empty input), each two products added in 32-bit
        // float. Throws OfflineDiarizationError processingFailed for a non-empty input of at
        // most maxSourceIndex values.
        std::vector<float> interpolate(std::span<const float> input) const;
    };
};

}  // namespace sonwright

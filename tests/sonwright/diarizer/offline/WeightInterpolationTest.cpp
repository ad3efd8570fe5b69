/*
 * Checks a linear resampler that works out two source indices and two weights per output position
 * when it is built, then applies them to an input in `interpolate`. Small cases pin exact values
 * and the stored taps, and a run of ones checks larger sizes. Refusals come from two places: the
 * constructor rejects bad lengths, `interpolate` an input shorter than the source length.
 */
#include "sonwright/diarizer/offline/WeightInterpolation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Taps = WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolation, ResamplesWithHalfCellCentres) {
    struct Case {
        const char* name;
        std::int64_t outputLength;
        std::vector<float> input;
        std::vector<float> expected;
    };
    // Output i reads at (i + 0.5) * in / out - 0.5, clamped to the source. Four to two gives
    // positions 0.5 and 2.5, hence (1 + 3) / 2 = 2 and (5 + 9) / 2 = 7.
    const std::vector<Case> cases = {
        {"equal lengths", 3, {0.5f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.0f}},
        {"one to n", 4, {0.7f}, {0.7f, 0.7f, 0.7f, 0.7f}},
        {"two to four", 4, {1.0f, 3.0f}, {1.0f, 1.5f, 2.5f, 3.0f}},
        {"four to two", 2, {1.0f, 3.0f, 5.0f, 9.0f}, {2.0f, 7.0f}},
        {"empty input", 3, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A source length of 0 is refused, so the empty case builds taps for one sample and then
        // passes none. The result is empty although `outputLength` stays 3.
        const Taps taps(std::max<std::int64_t>(1, static_cast<std::int64_t>(c.input.size())), c.outputLength);
        EXPECT_EQ(taps.interpolate(c.input), c.expected);
        EXPECT_EQ(taps.outputLength, c.outputLength);
        for (std::size_t i = 0; i < taps.lowerWeights.size(); ++i) EXPECT_EQ(taps.lowerWeights[i] + taps.upperWeights[i], 1.0f);
    }
    // The positions are -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25, 0.75 and 1. The last lands
    // on index 1, which has no upper neighbour, so both its indices are 1 and its upper weight is
    // 0.
    const Taps upsample(2, 4);
    EXPECT_EQ(upsample.lowerIndices, (std::vector<std::int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(upsample.upperIndices, (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(upsample.upperWeights, (std::vector<float>{0.0f, 0.25f, 0.75f, 0.0f}));
    EXPECT_EQ(upsample.maxSourceIndex, 1);
}

TEST(WeightInterpolation, SegmentationFramesOfOnesStayOnes) {
    // Fewer, equal and more outputs than sources. These ratios give weights that need not be exact
    // in binary, hence the tolerance of `FloatEq`.
    for (std::int64_t frames : {200, 589, 1000}) {
        SCOPED_TRACE(frames);
        const Taps taps(589, frames);
        const auto output = taps.interpolate(std::vector<float>(589, 1.0f));
        ASSERT_EQ(output.size(), static_cast<std::size_t>(frames));
        EXPECT_THAT(output, testing::Each(testing::FloatEq(1.0f)));
        EXPECT_LE(taps.maxSourceIndex, 588);
    }
}

TEST(WeightInterpolation, RefusesLengthsBelowOneAndShortInputs) {
    using testsupport::ThrowsKind;
    EXPECT_THAT([] { Taps(0, 4); }, ThrowsKind<OfflineDiarizationError>(OfflineDiarizationError::Kind::processingFailed));
    EXPECT_THAT([] { Taps(4, 0); }, ThrowsKind<OfflineDiarizationError>(OfflineDiarizationError::Kind::processingFailed));
    // Built outside the lambda, so the exception below can only come from `interpolate`.
    const Taps taps(4, 8);
    EXPECT_THAT([&] { taps.interpolate(std::vector<float>(3, 1.0f)); },
                ThrowsKind<OfflineDiarizationError>(OfflineDiarizationError::Kind::processingFailed));
}

}  // namespace
}  // namespace sonwright

/*
 * Checks vector normalisation and the logarithm of a sum of exponentials, chiefly at the edges
 * where plain arithmetic would divide by zero, overflow or turn into NaN.
 */
#include "sonwright/diarizer/core/VDSPOperations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using sonwright::VDSPOperations;
using testing::ElementsAre;
using testing::FloatNear;

TEST(VDSPOperations, L2NormalizeGivesUnitVectorsAndKeepsZeroAndEmptyVectors) {
    // The norm of (3, 4) is 5, giving 3/5 and 4/5.
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{3, 4}), ElementsAre(0.6f, 0.8f));
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), ElementsAre(0.0f, 0.0f));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{0, -1e-3f}), ElementsAre(0.0f, -1.0f));
    // Norms below 1e-12 are divided by 1e-12, so a vanishing vector stays small.
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{0, -1e-20f}), ElementsAre(0.0f, FloatNear(-1e-8f, 1e-14f)));
}

TEST(VDSPOperations, LogSumExpIsStableForLargeEntries) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    EXPECT_THAT(VDSPOperations::logSumExp(std::vector<float>{0, 0}), FloatNear(std::log(2.0f), 1e-6f));
    // An empty sum is 0, whose logarithm is minus infinity.
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -infinity);
    // exp(1000) overflows a float; the shifted sum does not.
    EXPECT_THAT(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), FloatNear(1000.0f + std::log(2.0f), 1e-3f));
    // Shifting by the largest entry would compute -infinity minus -infinity here, which is NaN, so
    // infinite maxima need their own path. The same holds for +infinity below.
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-infinity, -infinity}), -infinity);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{1, infinity}), infinity);
}

}  // namespace

/*
 * Pins down the conversion from seconds to samples at 16 kHz and the 64-bit arithmetic that clamps
 * to the nearest limit, since in C++ both an out-of-range cast and a signed overflow are
 * undefined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sonwright/vad/VadUnits.hpp"

namespace sonwright {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

TEST(VadUnits, SecondsBecomeSamplesByTruncationAndSaturateOutsideTheRange) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::int64_t samples;
    } cases[] = {
        {0.15, 2'400},        {0.098, 1'568},     {-0.1, -1'600},        {1'001.0 / 16'000, 1'000},
        {0.0000624, 0},       {1e300, Limits::max()}, {-1e300, Limits::min()}, {infinity, Limits::max()},
        {-infinity, Limits::min()}, {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(VadUnits::samplesFromSeconds(c.seconds), c.samples);
    }
}

TEST(VadUnits, ArithmeticSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(VadUnits::saturatingAdd(Limits::max(), 1), Limits::max());
    EXPECT_EQ(VadUnits::saturatingAdd(Limits::min(), -1), Limits::min());
    EXPECT_EQ(VadUnits::saturatingSubtract(Limits::min(), 1), Limits::min());
    // The exact result is 2^63, one more than the largest value.
    EXPECT_EQ(VadUnits::saturatingSubtract(0, Limits::min()), Limits::max());
    // Half the maximum plus one is 2^62, so doubling it is the smallest product of this kind that
    // overflows.
    EXPECT_EQ(VadUnits::saturatingMultiply(2, Limits::max() / 2 + 1), Limits::max());
    EXPECT_EQ(VadUnits::saturatingMultiply(-2, Limits::max()), Limits::min());
    // In-range sums stay exact, here a chunk start minus 0.1 s of padding.
    EXPECT_EQ(VadUnits::saturatingAdd(8'192, -1'600), 6'592);
}

}  // namespace
}  // namespace sonwright

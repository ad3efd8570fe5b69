/*
 * Checks a 64-bit random generator by exact values: raw outputs, uniforms and Gaussian draws. Each
 * draw adds a fixed increment to the state, so the tests can count draws by reading state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {
namespace {

TEST(SplitMix64, SeedZeroGivesThePublishedOutputs) {
    SplitMix64 generator(0);
    const std::uint64_t expected[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
                                      0xf88bb8a8724c81ecULL, 0x1b39896a51a8749bULL};
    for (const auto value : expected) EXPECT_EQ(generator.next(), value);
    EXPECT_EQ(generator.state, 5 * SplitMix64::increment);
}

TEST(SplitMix64, CopiesContinueTheSameSequenceApart) {
    SplitMix64 first(42);
    first.next();
    SplitMix64 copy = first;
    const auto fromFirst = first.next();
    // The copy carries its own state, so drawing from first does not move it.
    EXPECT_EQ(copy.next(), fromFirst);
    EXPECT_EQ(SplitMix64(42).nextGaussian(), SplitMix64(42).nextGaussian());
}

TEST(SplitMix64, UniformsComeFromTheTop53Bits) {
    SplitMix64 generator(0);
    // The shift leaves 53 bits, as many as a double's significand holds, so the conversion is
    // exact and the result stays below 1.
    EXPECT_EQ(generator.nextUniform(), static_cast<double>(0xe220a8397b1dcdafULL >> 11) * 0x1p-53);
}

TEST(SplitMix64, GaussianUsesTwoDrawsAndMatchesBoxMuller) {
    SplitMix64 generator(42);
    // Computed once from the formulas in double precision.
    EXPECT_DOUBLE_EQ(generator.nextGaussian(), 0.4147197504315306);
    EXPECT_EQ(generator.state, 42 + 2 * SplitMix64::increment);
}

TEST(SplitMix64, GaussianStaysFiniteWhenTheFirstUniformIsZero) {
    // The mix maps 0 to 0, so a state one increment below 0 draws a uniform of exactly 0.
    SplitMix64 generator(0 - SplitMix64::increment);
    const double value = generator.nextGaussian();
    const double u2 = static_cast<double>(0xe220a8397b1dcdafULL >> 11) * 0x1p-53;  // seed 0's first output
    EXPECT_TRUE(std::isfinite(value));
    // A uniform of 0 would make the logarithm infinite. 1e-12 takes its place, which bounds the
    // size at sqrt(-2 ln 1e-12), about 7.434.
    EXPECT_DOUBLE_EQ(value, std::sqrt(-2.0 * std::log(1e-12)) * std::cos(6.283185307179586 * u2));
    EXPECT_LE(std::abs(value), 7.44);
}

}  // namespace
}  // namespace sonwright

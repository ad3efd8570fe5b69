/*
 * Checks a seeded generator of 64-bit words and the draws built on it: uniform floats, bounded
 * integers, normal values and the choice of a seed. The generator is compared with a known state
 * and first output. Several draws are fed from a scripted list instead, so a test can place an
 * exact word at an edge and count how many words were taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sonwright/tts/pockettts/SeededRNG.hpp"

namespace sonwright {
namespace {

// Hands out the given words in order and counts how many were taken.
struct ScriptedWords {
    std::vector<std::uint64_t> words;
    std::size_t taken = 0;
    // at() throws when the script runs out, so a draw that takes too many words fails the test.
    std::uint64_t next() { return words.at(taken++); }
};

TEST(SeededRNG, SeedZeroGivesTheKnownStateAndFirstOutput) {
    SeededRNG generator(0);
    EXPECT_THAT(generator.state(), testing::ElementsAre(0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                                        0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL));
    EXPECT_EQ(generator.next(), 0x99ec5f36cb75f2b4ULL);
}

TEST(SeededRNG, EqualSeedsRepeatAndCopiesContinueIndependently) {
    SeededRNG first(0xC0FFEE);
    SeededRNG second(0xC0FFEE);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(first.next(), second.next());
    EXPECT_NE(SeededRNG(1).next(), SeededRNG(2).next());

    SeededRNG copy = first;
    const std::uint64_t fromCopy = copy.next();
    copy.next();
    EXPECT_EQ(first.next(), fromCopy);  // the source stood where the copy started
    // The copy has taken two words since the split and the source only one, so their states
    // differ.
    EXPECT_NE(first.state(), copy.state());
}

TEST(SeededRNG, UniformDrawReachesBothEndsFromTheLowWord) {
    const struct {
        std::uint64_t word;
        float value;
    } cases[] = {
        {1, 0.0F},                      // the smallest accepted low word
        {0xFFFFFFFFULL, 1.0F},          // the largest: k = 2^24
        {0xDEADBEEF00000001ULL, 0.0F},  // the high half plays no part
        {0x80000000ULL, 0.5F},
    };
    for (const auto& c : cases) {
        ScriptedWords words{{c.word}};
        EXPECT_EQ(randomUniformClosed(words, 0.0F, 1.0F), c.value) << std::hex << c.word;
        EXPECT_EQ(words.taken, 1U);
    }
}

TEST(SeededRNG, ARejectedBoundedDrawTakesAnotherWord) {
    // A low word of 0 lands below the threshold 16 776 961 of the bound 2^24 + 1.
    ScriptedWords words{{0, 1}};
    // The threshold is 2^32 mod (2^24 + 1). Word 1 gives 1 * 16777217, which is above it, and is
    // accepted with the result 0.
    EXPECT_EQ(randomBelow(words, (1U << 24) + 1), 0U);
    EXPECT_EQ(words.taken, 2U);

    ScriptedWords small{{3}};
    EXPECT_EQ(randomBelow(small, 1), 0U);  // bound 1 always gives 0
    EXPECT_EQ(small.taken, 1U);
}

TEST(SeededRNG, NormalDrawStaysFiniteWhenItsFirstUniformIsZero) {
    ScriptedWords words{{1, 1}};  // u1 = 0, u2 = 0
    const float value = randomStandardNormal(words);
    EXPECT_TRUE(std::isfinite(value));
    // The logarithm of 0 would be infinite; the expected value has 2^-149, the smallest positive
    // float, in its place.
    EXPECT_NEAR(value, std::sqrt(-2.0 * std::log(0x1p-149)), 1e-4);  // about 14.37
    EXPECT_EQ(words.taken, 2U);
}

TEST(SeededRNG, NormalDrawsOfASeedAreReproducibleAndPlausible) {
    SeededRNG first(7);
    SeededRNG second(7);
    double sum = 0;
    double squares = 0;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        const float value = randomStandardNormal(first);
        ASSERT_EQ(value, randomStandardNormal(second));
        ASSERT_LE(std::fabs(value), 14.38F);
        sum += value;
        squares += static_cast<double>(value) * value;
    }
    // The mean of 20000 draws has a standard error of about 0.007 and the mean square one of 0.01,
    // so 0.05 leaves wide room.
    EXPECT_NEAR(sum / count, 0.0, 0.05);
    EXPECT_NEAR(squares / count, 1.0, 0.05);
}

TEST(SeededRNG, AnAbsentSeedIsDrawnAfreshFromTheSource) {
    int draws = 0;
    auto source = [&] { return static_cast<std::uint64_t>(++draws) * 11; };
    EXPECT_EQ(resolvedSeed(42, source), 42U);
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(resolvedSeed(std::nullopt, source), 11U);
    EXPECT_EQ(resolvedSeed(std::nullopt, source), 22U);
    EXPECT_NE(secureRandomSeed(), secureRandomSeed());
}

}  // namespace
}  // namespace sonwright

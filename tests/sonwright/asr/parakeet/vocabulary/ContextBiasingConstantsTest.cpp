/*
 * Pins the tuning values for vocabulary biasing: the rescorer settings chosen by vocabulary size,
 * and defaults that environment variables can override. A ScopedEnvironment sets a variable for
 * one scope, and the test then calls the matching getter. The loops expect a new value on every
 * pass, so the getters must read the environment at call time and not cache it.
 */
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/ScopedEnvironment.hpp"

using sonwright::ContextBiasingConstants;
using testsupport::ScopedEnvironment;

// A size must exceed a threshold to move up: 10 still gives 0.50 and 11 gives 0.55, then 100 stays
// at 0.55 and 101 gives 0.60. Negative sizes count as small, and cbw does not change with size.
TEST(ContextBiasingConstants, RescorerConfigStepsAtStrictThresholds) {
    const std::pair<std::int64_t, float> cases[] = {{-3, 0.50F}, {0, 0.50F}, {10, 0.50F}, {11, 0.55F},
                                                    {100, 0.55F}, {101, 0.60F}};
    for (const auto& [size, similarity] : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(size);
        EXPECT_FLOAT_EQ(config.minSimilarity, similarity) << size;
        EXPECT_FLOAT_EQ(config.cbw, 4.5F) << size;
    }
}

TEST(ContextBiasingConstants, UnsetVariablesGiveTheDefaults) {
    ScopedEnvironment environment;
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), 1);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), 2.0F);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.0F);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.0F);
    EXPECT_TRUE(ContextBiasingConstants::defaultSpotterRescueEnabled());
}

// Rejected text falls back to the default 1, so the accepted cases use other numbers to be told
// apart. The twenty nines exceed 64 bits and also fall back, rather than being clamped to the
// largest value.
TEST(ContextBiasingConstants, PivotAcceptsOnlyPlainSignedIntegers) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"+7", 7}, {"-2", -2}, {" 7", 1}, {"7.0", 1}, {"0x7", 1}, {"+", 1}, {"", 1}, {"99999999999999999999", 1}};
    for (const auto& [text, expected] : cases) {
        ScopedEnvironment environment{{"QUIRN_CBW_TAPER_PIVOT", text}};
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), expected) << '"' << text << '"';
    }
}

TEST(ContextBiasingConstants, ExponentParsesLikeStrtofConsumedWhole) {
    // The hexadecimal form is 1.5 times 2 to the power 1, so 3. A leading space is refused
    // although strtof itself would skip it, and trailing characters also bring back the default 2.
    const std::pair<const char*, float> cases[] = {{"1.5e0", 1.5F}, {" 1.5", 2.0F}, {"1.5x", 2.0F}, {"0x1.8p1", 3.0F},
                                                   {"-0.25", -0.25F}, {"", 2.0F}};
    for (const auto& [text, expected] : cases) {
        ScopedEnvironment environment{{"QUIRN_CBW_TAPER_EXP", text}};
        EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), expected) << '"' << text << '"';
    }
    ScopedEnvironment infinite{{"QUIRN_CBW_TAPER_EXP", "inf"}};
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), std::numeric_limits<float>::infinity());
}

// Case is ignored but space is not trimmed, so "false " does not switch the rescue off.
// Unrecognised and empty text leave it on, which is the default.
TEST(ContextBiasingConstants, RescueFlagReadsTheEightSpellings) {
    const std::pair<const char*, bool> cases[] = {{"Off", false}, {"NO", false}, {"0", false}, {"false", false},
                                                  {"On", true}, {"false ", true}, {"disabled", true}, {"", true}};
    for (const auto& [text, expected] : cases) {
        ScopedEnvironment environment{{"QUIRN_SPOTTER_RESCUE", text}};
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), expected) << '"' << text << '"';
    }
}

// An empty value gives 0, the same as an unset one. 1.25 is returned as it is, with no clamp to 1.
TEST(ContextBiasingConstants, EmptySimilarityGivesZeroAndValuesPassUnchanged) {
    {
        ScopedEnvironment environment{{"QUIRN_SPOTTER_MIN_SIM", ""}};
        EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.0F);
    }
    ScopedEnvironment environment{{"QUIRN_SPOTTER_MIN_SIM_MULTI", "1.25"}};
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 1.25F);
}

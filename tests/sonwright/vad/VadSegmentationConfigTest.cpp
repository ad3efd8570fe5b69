/*
 * Checks how segmentation settings in seconds become sample counts at 16 kHz, and how the speech
 * and silence thresholds are derived from each other. Computing counts tolerates broken settings
 * by saturating, while `checked` ends the process on a value out of range. The expected counts are
 * literal numbers, so a changed default or chunk length has to be carried into them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sonwright/vad/VadConfig.hpp"
#include "sonwright/vad/VadSegmentationConfig.hpp"

namespace sonwright {
namespace {

using Limits = std::numeric_limits<std::int64_t>;
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(VadConfig, DefaultsAreThoseOfTheDetector) {
    EXPECT_EQ(VadConfig::defaultConfig.defaultThreshold, 0.85f);
    EXPECT_FALSE(VadConfig::defaultConfig.debugMode);
    EXPECT_EQ(VadConfig::defaultConfig.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(VadSegmentationConfig, DefaultsGiveTheirSampleCounts) {
    const auto& config = VadSegmentationConfig::defaultConfig;
    EXPECT_FALSE(config.negativeThreshold.has_value());
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);
    // The last count is what remains of 14 s after room for one chunk and padding on both sides:
    // 224,000 − 4,096 − 2 × 1,600 = 216,704. The others are plain conversions, such as 0.15 s ×
    // 16,000 = 2,400.
    EXPECT_EQ(config.sampleCounts(), (VadSegmentationConfig::SampleCounts{2'400, 12'000, 1'600, 1'568, 216'704}));
    // An infinite duration means no limit, which is nullopt and must stay distinct from a limit of
    // 0.
    EXPECT_EQ(VadSegmentationConfig{.maxSpeechDuration = infinity}.sampleCounts().maxSpeech, std::nullopt);
    // A limit shorter than a chunk and two paddings leaves no room: 0.
    EXPECT_EQ(VadSegmentationConfig{.maxSpeechDuration = 0.2}.sampleCounts().maxSpeech, 0);
}

TEST(VadSegmentationConfig, SampleCountsOfHugeOrBrokenSettingsSaturate) {
    const auto counts = VadSegmentationConfig{.minSpeechDuration = 1e300,
                                              .minSilenceDuration = std::nan(""),
                                              .maxSpeechDuration = 1e300,
                                              .speechPadding = 1e300,
                                              .minSilenceAtMaxSpeech = -infinity}
                            .sampleCounts();
    EXPECT_EQ(counts.minSpeech, Limits::max());
    EXPECT_EQ(counts.minSilence, 0);
    EXPECT_EQ(counts.padding, Limits::max());
    EXPECT_EQ(counts.minSplitSilence, Limits::min());
    // Maximum minus a saturated reserve: nothing left, not a wrapped-around huge limit.
    EXPECT_EQ(counts.maxSpeech, 0);
    // With the default padding the reserve is small, so the saturated maximum is reduced by
    // exactly one chunk and two paddings of 1,600.
    EXPECT_EQ(VadSegmentationConfig{.maxSpeechDuration = 1e300}.sampleCounts().maxSpeech, Limits::max() - 4'096 - 3'200);
}

TEST(VadSegmentationConfig, ThresholdsFollowTheConfiguredNegativeThreshold) {
    const VadSegmentationConfig derived;
    EXPECT_EQ(derived.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);  // in 32-bit floats, just above 0.7
    EXPECT_GT(derived.effectiveNegativeThreshold(0.85f), 0.7f);
    // 0.1 − 0.15 would be negative, so the floor of 0.01 applies.
    EXPECT_EQ(derived.effectiveNegativeThreshold(0.1f), 0.01f);
    // In 32-bit floats 0.16 − 0.15 comes out slightly below 0.01, so this too lands on the floor.
    EXPECT_EQ(derived.effectiveNegativeThreshold(0.16f), 0.01f);
    EXPECT_EQ(derived.speechThreshold(0.85f), 0.85f);

    const VadSegmentationConfig configured{.negativeThreshold = 0.4f};
    EXPECT_EQ(configured.effectiveNegativeThreshold(0.85f), 0.4f);
    EXPECT_EQ(configured.effectiveNegativeThreshold(0.1f), 0.4f);
    // A configured negative threshold replaces the 0.85 passed in: speech then starts 0.15 above
    // it, at 0.55.
    EXPECT_EQ(configured.speechThreshold(0.85f), 0.4f + 0.15f);
    // 0.95 + 0.15 would be 1.1, which no probability could reach, so the sum is capped at 1.
    EXPECT_EQ((VadSegmentationConfig{.negativeThreshold = 0.95f}.speechThreshold(0.85f)), 1.0f);
}

TEST(VadSegmentationConfig, CheckedKeepsValuesInRange) {
    // These values sit on the edges of their ranges and must pass unchanged; a negative threshold
    // of 0 must not be taken for an unset one.
    const auto config = VadSegmentationConfig::checked({.minSpeechDuration = 0,
                                                        .maxSpeechDuration = infinity,
                                                        .silenceThresholdForSplit = 1,
                                                        .negativeThreshold = 0.0f,
                                                        .useMaxPossibleSilenceAtMaxSpeech = false});
    EXPECT_EQ(config.maxSpeechDuration, infinity);
    EXPECT_EQ(config.negativeThreshold, 0.0f);
    EXPECT_FALSE(config.useMaxPossibleSilenceAtMaxSpeech);
}

TEST(VadSegmentationConfigDeathTest, CheckedStopsOnAValueOutOfRangeNamingTheField) {
    // The threadsafe style runs the test binary afresh for the dying child instead of continuing
    // from a bare fork, so threads already running in the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlike the minimum speech duration, which may be 0, the maximum has to be above it.
    EXPECT_DEATH(VadSegmentationConfig::checked({.maxSpeechDuration = 0}), "maxSpeechDuration is 0");
    EXPECT_DEATH(VadSegmentationConfig::checked({.negativeThreshold = 1.5f}), "negativeThreshold is 1.5");
    EXPECT_DEATH(VadSegmentationConfig::checked({.speechPadding = std::nan("")}), "speechPadding is nan");
    EXPECT_DEATH(VadSegmentationConfig::checked({.silenceThresholdForSplit = -0.5f}), "silenceThresholdForSplit");
}

}  // namespace
}  // namespace sonwright

/*
 * Checks how ASRConfig stores its settings: the defaults, the lower bounds put on two numbers, the
 * optional mel context flag and the copies made by the with-methods. Two helpers fill in the
 * constructor's positional arguments so that a test varies one value. Results are read back
 * through the getters, and the tests share no mutable state.
 */
#include "sonwright/asr/parakeet/ASRConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>

using sonwright::ASRConfig;
using sonwright::TdtConfig;

namespace {

ASRConfig withConcurrency(std::int64_t value) { return ASRConfig(16000, TdtConfig{}, 1024, value); }
// The minimum gap is the tenth positional argument, so the nine before it must be spelled out;
// they repeat what the default configuration holds.
ASRConfig withMinGap(double value) {
    return ASRConfig(16000, TdtConfig{}, 1024, 4, true, 480000, std::nullopt, false, true, value);
}

}  // namespace

TEST(ASRConfig, DefaultHoldsTheDocumentedValues) {
    const ASRConfig& config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate(), 16000);
    EXPECT_EQ(config.encoderHiddenSize(), 1024);
    EXPECT_EQ(config.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(config.streamingEnabled());
    EXPECT_EQ(config.streamingThreshold(), 480000);
    EXPECT_FALSE(config.melChunkContextOverride().has_value());
    EXPECT_FALSE(config.dualDecodeArbitration());
    EXPECT_TRUE(config.seamGapRepair());
    EXPECT_DOUBLE_EQ(config.seamGapRepairMinGapSeconds(), 1.5);
    EXPECT_EQ(config.tdtConfig(), TdtConfig::defaultConfig());
}

TEST(ASRConfig, ConcurrencyIsAtLeastOne) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {8, 8}};
    for (const auto& [given, stored] : cases) EXPECT_EQ(withConcurrency(given).parallelChunkConcurrency(), stored) << given;
}

TEST(ASRConfig, SeamGapMinimumIsAtLeastHalfASecond) {
    // NaN compares false with everything, so the bound must be written so that a failed comparison
    // yields 0.5 and not the input.
    const std::pair<double, double> cases[] = {{0.2, 0.5}, {0.5, 0.5}, {2.0, 2.0}, {NAN, 0.5}};
    for (const auto& [given, stored] : cases) EXPECT_DOUBLE_EQ(withMinGap(given).seamGapRepairMinGapSeconds(), stored);
}

TEST(ASRConfig, MelChunkContextFallsBackToTrue) {
    EXPECT_TRUE(ASRConfig().melChunkContext());
    const ASRConfig off(16000, TdtConfig{}, 1024, 4, true, 480000, false);
    EXPECT_FALSE(off.melChunkContext());
    EXPECT_EQ(off.melChunkContextOverride(), std::optional<bool>(false));
}

TEST(ASRConfig, CopiesReplaceOneDecoderSetting) {
    TdtConfig tdt;
    tdt.blankId = 1024;
    // The second copy starts from the first, so blankId 1024 must survive the change of hidden
    // size.
    const ASRConfig adapted = ASRConfig::defaultConfig().withTdtConfig(tdt).withEncoderHiddenSize(512);
    EXPECT_EQ(adapted.tdtConfig().blankId, 1024);
    EXPECT_EQ(adapted.encoderHiddenSize(), 512);
    EXPECT_EQ(adapted.parallelChunkConcurrency(), 4);
}

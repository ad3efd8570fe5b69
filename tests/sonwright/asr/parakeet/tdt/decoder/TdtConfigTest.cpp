/*
 * Pins the values of the shared default TDT configuration, so that a changed default fails here by
 * name instead of only shifting decoding results elsewhere.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtConfig.hpp"

#include <gtest/gtest.h>

using sonwright::TdtConfig;

TEST(TdtConfig, DefaultHoldsTheDocumentedValues) {
    const TdtConfig& config = TdtConfig::defaultConfig();
    EXPECT_TRUE(config.includeTokenDuration);
    EXPECT_EQ(config.maxSymbolsPerStep, 10);
    EXPECT_EQ(config.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.blankId, 8192);
    EXPECT_EQ(config.boundarySearchFrames, 20);
    EXPECT_EQ(config.maxTokensPerChunk, 150);
    EXPECT_EQ(config.consecutiveBlankLimit, 5);
}

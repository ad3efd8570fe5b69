/*
 * Fixes the default diarizer settings, so that changing one has to be a deliberate act, and checks
 * that a manager built without arguments takes its speaker thresholds from them.
 */
#include "sonwright/diarizer/core/DiarizerConfig.hpp"

#include <gtest/gtest.h>

#include "sonwright/diarizer/core/DiarizerManager.hpp"

namespace {

using sonwright::DiarizerConfig;

TEST(DiarizerConfig, DefaultIsAConfigurationBuiltWithNoArguments) {
    const auto& config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config, DiarizerConfig{});
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    // The speaker database that a manager builds from the default derives its thresholds.
    const sonwright::DiarizerManager manager;
    // These are 1.2 and 0.8 times the clustering threshold of 0.7, so a new default there changes
    // both expectations. The products are rounded, hence the tolerant comparison.
    EXPECT_FLOAT_EQ(manager.speakerManager().speakerThreshold, 0.84f);
    EXPECT_FLOAT_EQ(manager.speakerManager().embeddingThreshold, 0.56f);
}

}  // namespace

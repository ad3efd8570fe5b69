#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using sonwright::ModelNames;

namespace {

TEST(SortformerConfig, BundleFollowsTheConfiguredVariantAndPrecision) {
    using S = ModelNames::Sortformer;
    sonwright::SortformerConfig unset;
    EXPECT_FALSE(S::bundle(unset).has_value());
    auto config = S::defaultConfiguration(S::Variant::balancedV2);
    config.precision = S::ModelPrecision::palettized;
    EXPECT_EQ(S::bundle(config), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
}

TEST(SortformerConfig, CompatibilityComparesGeometryFifoAndCache) {
    using S = ModelNames::Sortformer;
    for (auto variant : S::allVariants) {
        EXPECT_TRUE(S::isCompatible(variant, S::defaultConfiguration(variant))) << S::name(variant);
        auto resized = S::defaultConfiguration(variant);
        resized.spkcacheLen = 187;
        EXPECT_FALSE(S::isCompatible(variant, resized)) << S::name(variant);
    }
    EXPECT_FALSE(S::isCompatible(S::Variant::fastV2, S::defaultConfiguration(S::Variant::balancedV2)));
    auto huge = S::defaultConfiguration(S::Variant::fastV2);
    huge.chunkLen = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(S::isCompatible(S::Variant::fastV2, huge));

    const auto high = S::defaultConfiguration(S::Variant::highContextV2_1);
    EXPECT_EQ(high.chunkLen, 340);
    EXPECT_EQ(high.chunkRightContext, 40);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    EXPECT_EQ(high.modelVariant, S::Variant::highContextV2_1);
    EXPECT_FLOAT_EQ(high.weakBoostRate, 1.5f);
}

TEST(SortformerConfig, StartsWithTheFastDefaults) {
    const sonwright::SortformerConfig config;
    EXPECT_FALSE(config.modelVariant.has_value());
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_EQ(config.chunkLen, 6);
    EXPECT_EQ(config.fifoLen, 40);
    EXPECT_EQ(config.spkcacheLen, 188);
    EXPECT_EQ(config.spkcacheSilFramesPerSpk, 3);
    EXPECT_EQ(config.maxIndex, 99999);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.silenceThreshold, 0.2f);
}

}  // namespace

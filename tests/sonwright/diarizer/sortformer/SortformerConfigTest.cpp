/*
 * Checks the settings of the streaming diarizer: defaults, presets, derived sizes, and how a
 * configuration is matched to a model bundle. Three steps treat bad values differently. `make`
 * clamps some fields and fixes others, direct assignment stores anything, and `validate` throws an
 * error naming the offending field. A configuration changed after `make` therefore needs
 * `validate` to find a bad value. The last test pins the error texts that callers see.
 */
#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/ThrowsKind.hpp"

#include <cstdint>
#include <limits>

using sonwright::ModelNames;

namespace {

TEST(SortformerConfig, BundleFollowsTheConfiguredVariantAndPrecision) {
    using S = ModelNames::Sortformer;
    sonwright::SortformerConfig unset;
    // A bundle is looked up by variant, and a default-constructed configuration has none.
    EXPECT_FALSE(S::bundle(unset).has_value());
    auto config = S::defaultConfiguration(S::Variant::balancedV2);
    config.precision = S::ModelPrecision::palettized;
    // The precision picks the folder and the variant picks the file name.
    EXPECT_EQ(S::bundle(config), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
}

TEST(SortformerConfig, CompatibilityComparesGeometryFifoAndCache) {
    using S = ModelNames::Sortformer;
    for (auto variant : S::allVariants) {
        EXPECT_TRUE(S::isCompatible(variant, S::defaultConfiguration(variant))) << S::name(variant);
        auto resized = S::defaultConfiguration(variant);
        // One frame less than the usual 188 is enough to break the match, so cache lengths must be
        // equal, not merely large enough.
        resized.spkcacheLen = 187;
        EXPECT_FALSE(S::isCompatible(variant, resized)) << S::name(variant);
    }
    EXPECT_FALSE(S::isCompatible(S::Variant::fastV2, S::defaultConfiguration(S::Variant::balancedV2)));
    auto huge = S::defaultConfiguration(S::Variant::fastV2);
    // Adding the context or multiplying by 8 would overflow at this length. The comparison has to
    // answer false without computing a wrapped size that might happen to match.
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
    // The same geometry as the fast presets, but without a variant, so it names no bundle until
    // one is set.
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

TEST(SortformerConfig, MakeClampsTheGeometryAndSettersStoreAnyValue) {
    using sonwright::SortformerConfig;
    struct Case {
        SortformerConfig settings;
        std::int64_t chunkLen, spkcacheLen, spkcacheUpdatePeriod;
    };
    // Fields not named keep their defaults. The cache needs at least (1 + 3) * 4 = 16 frames, one
    // plus the silence frames for each of four speakers. The update period is held between
    // `chunkLen` and `fifoLen` + `chunkLen`, here 6 and 40 + 6 = 46.
    const Case cases[] = {
        {{.chunkLen = 0}, 1, 188, 31},
        {{.spkcacheLen = 10, .spkcacheSilFramesPerSpk = 3}, 6, 16, 31},
        {{.chunkLen = 6, .fifoLen = 40, .spkcacheUpdatePeriod = 500}, 6, 188, 46},
        {{.chunkLen = 6, .fifoLen = 40, .spkcacheUpdatePeriod = 2}, 6, 188, 6},
    };
    for (const auto& c : cases) {
        const auto config = SortformerConfig::make(c.settings);
        EXPECT_EQ(config.chunkLen, c.chunkLen);
        EXPECT_EQ(config.spkcacheLen, c.spkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.spkcacheUpdatePeriod);
    }
    // The fixed fields take their defaults whatever the settings hold; the rest is stored.
    const auto made = SortformerConfig::make({.numSpeakers = 9, .chunkLeftContext = -2, .debugMode = true,
                                              .melFeatures = 3, .silenceThreshold = 0.4f});
    EXPECT_EQ(made.numSpeakers, 4);
    EXPECT_EQ(made.melFeatures, 128);
    // Not every field is clamped: a negative context passes through `make` unchanged.
    EXPECT_EQ(made.chunkLeftContext, -2);
    EXPECT_FLOAT_EQ(made.silenceThreshold, 0.4f);
    EXPECT_TRUE(made.debugMode);

    // `auto` makes a copy, so the assignment leaves the preset itself untouched.
    auto assigned = SortformerConfig::defaultConfig();
    assigned.chunkLen = 0;
    EXPECT_EQ(assigned.chunkLen, 0);
}

TEST(SortformerConfig, PresetsAndTheirDerivedGeometry) {
    using sonwright::SortformerConfig;
    using V = ModelNames::Sortformer::Variant;
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_FLOAT_EQ(SortformerConfig::defaultConfig().frameDurationSeconds(), 0.08f);
    // One chunk frame spans 8 mel frames. The 6 new frames give the 48 core frames, and 14 with
    // context on both sides give 112.
    EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
    // 340 new frames, 40 to the right and 1 to the left make 381, and 381 * 8 = 3048.
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
    EXPECT_EQ(SortformerConfig::efficientV2_1().chunkLen, 25);
    EXPECT_EQ(SortformerConfig::balancedV2_1().fifoLen, 188);
    EXPECT_EQ(SortformerConfig::balancedV2().spkcacheUpdatePeriod, 144);
    EXPECT_EQ(SortformerConfig::highContextV2_1().modelVariant, V::highContextV2_1);
    // Taking the address works only because the presets return references to stored objects;
    // returning them by value would not compile here.
    for (const auto* preset : {&SortformerConfig::fastV2(), &SortformerConfig::efficientV2_1()}) {
        EXPECT_EQ(preset->precision, ModelNames::Sortformer::ModelPrecision::fp16);
        EXPECT_FALSE(preset->debugMode);
    }

    // The default is the v2.1 fast preset, so the variant itself takes no part in the comparison,
    // only the sizes do.
    EXPECT_TRUE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::fastV2()));
    EXPECT_FALSE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::balancedV2()));
    // The same mel span split differently between new audio and context.
    auto shifted = SortformerConfig::defaultConfig();
    // 5 new frames with 2 on the left replace 6 with 1, and the total stays at 14 frames or 112
    // mel frames. The model's input size is unchanged, and that is what has to match.
    shifted.chunkLen = 5;
    shifted.chunkLeftContext = 2;
    EXPECT_TRUE(SortformerConfig::defaultConfig().isCompatible(shifted));
}

TEST(SortformerConfig, ValidateNamesTheFieldThePipelineCannotRunWith) {
    using sonwright::SortformerConfig;
    using sonwright::SortformerError;
    for (const auto* preset : {&SortformerConfig::defaultConfig(), &SortformerConfig::highContextV2()}) {
        EXPECT_NO_THROW(preset->validate());
    }
    struct Case {
        std::function<void(SortformerConfig&)> change;
        const char* message;
    };
    // Each case spoils one field of a valid configuration, so the message can only be about that
    // field. The NaN case needs a test of its own, since NaN also fails every range comparison.
    const Case cases[] = {
        {[](auto& c) { c.numSpeakers = 3; }, "numSpeakers is 3; it must be 4"},
        {[](auto& c) { c.melFeatures = 80; }, "melFeatures is 80; it must be 128"},
        {[](auto& c) { c.chunkLen = 0; }, "chunkLen is 0; it must be at least 1"},
        {[](auto& c) { c.chunkRightContext = -1; }, "chunkRightContext is -1; it must be at least 0"},
        {[](auto& c) { c.spkcacheLen = 15; }, "spkcacheLen is 15; it must be at least 16"},
        {[](auto& c) { c.spkcacheUpdatePeriod = 0; }, "spkcacheUpdatePeriod is 0; it must be at least 1"},
        {[](auto& c) { c.predScoreThreshold = 1.5f; }, "predScoreThreshold is 1.500000; it must be within 0 ... 1"},
        {[](auto& c) { c.weakBoostRate = NAN; }, "weakBoostRate is nan; it must be finite"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change does not carry over into the next.
        auto config = SortformerConfig::defaultConfig();
        c.change(config);
        EXPECT_THAT([&] { config.validate(); },
                    testsupport::ThrowsKind<SortformerError>(
                        SortformerError::Kind::configurationError,
                        testsupport::WhatIs(std::string("Configuration error: ") + c.message)));
    }
}

TEST(SortformerError, DescriptionsCarryTheirPrefix) {
    using sonwright::SortformerError;
    // `what()` puts a fixed prefix before the detail, while `message()` returns the detail alone.
    // `notInitialized` and `invalidAudioData` take no detail and have a fixed text.
    EXPECT_STREQ(SortformerError::invalidState("cache torn").what(), "Invalid state: cache torn");
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("8 > 4").what(), "Insufficient preds length: 8 > 4");
    EXPECT_EQ(SortformerError::inferenceFailed("gone").message(), "gone");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
}

}  // namespace

/*
 * Checks the lookup functions keyed by a streaming model variant and the factory that turns a
 * variant into an engine. The cases go from raw text to variant and back, then from variant to
 * chunk size, repository, engine family and unified configuration, and last through createManager,
 * whose result is cast down to the concrete engine to read its settings. The engines are built but
 * not loaded, so the values seen come from construction alone.
 */
#include "sonwright/asr/parakeet/streaming/StreamingModelVariant.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"

namespace sonwright {
namespace {

using Variant = StreamingModelVariant;

TEST(StreamingModelVariantTest, RawValuesRoundTripExactly) {
    // The front and back checks below rely on this order and count. A variant added to the list
    // needs a new count here and its own row in the names table of the factory test.
    ASSERT_EQ(allStreamingModelVariants.size(), 11u);
    EXPECT_EQ(allStreamingModelVariants.front(), Variant::parakeetEou160ms);
    EXPECT_EQ(allStreamingModelVariants.back(), Variant::parakeetUnifiedOffline15s);
    for (const auto variant : allStreamingModelVariants) {
        EXPECT_EQ(streamingModelVariantFromRawValue(rawValue(variant)), variant) << rawValue(variant);
    }
    EXPECT_EQ(streamingModelVariantFromRawValue("nemotron-560ms"), Variant::nemotron560ms);
    // The match is exact, with no trimming and no case folding: a lost suffix, a capital letter,
    // empty text and a trailing blank each give no variant.
    for (const char* text : {"nemotron-560", "Nemotron-560ms", "", "parakeet-unified-offline-15s "}) {
        EXPECT_EQ(streamingModelVariantFromRawValue(text), std::nullopt) << text;
    }
    for (const auto family : allEngineFamilies) EXPECT_EQ(engineFamilyFromRawValue(rawValue(family)), family);
    EXPECT_EQ(engineFamilyFromRawValue("Nemotron"), std::nullopt);
}

TEST(StreamingModelVariantTest, EachVariantCarriesTheSettingsOfItsEngine) {
    EXPECT_EQ(eouChunkSize(Variant::parakeetEou320ms), StreamingChunkSize::ms320);
    // Asking for the chunk size of another engine gives nullopt, not some default size, so a
    // caller can tell that the setting does not apply.
    EXPECT_EQ(nemotronChunkSize(Variant::parakeetEou1280ms), std::nullopt);
    EXPECT_EQ(eouChunkSize(Variant::nemotron560ms), std::nullopt);
    EXPECT_EQ(nemotronChunkSize(Variant::nemotron1120ms), NemotronChunkSize::ms1120);
    EXPECT_EQ(repo(Variant::nemotron2240ms), Repo::nemotronStreaming2240);
    EXPECT_EQ(engineFamily(Variant::parakeetUnified320ms), EngineFamily::parakeetUnified);
    const auto config640 = unifiedConfig(Variant::parakeetUnified640ms);
    // The checks below dereference the optional, so an empty one has to end the test here.
    ASSERT_TRUE(config640);
    // Latency counts the chunk and right frames at 80 ms each: (7 + 1) * 80 = 640 ms. The 70 left
    // frames are context and add nothing.
    EXPECT_EQ(config640->leftFrames, 70);
    EXPECT_EQ(config640->chunkFrames, 7);
    EXPECT_EQ(config640->rightFrames, 1);
    EXPECT_EQ(config640->blankIdx, 1'024);
    EXPECT_EQ(unifiedConfig(Variant::parakeetUnifiedOffline15s), std::nullopt);
    // The number in a unified name is its latency.
    for (const auto variant : {Variant::parakeetUnified2080ms, Variant::parakeetUnified1120ms,
                               Variant::parakeetUnified320ms, Variant::parakeetUnified640ms}) {
        // The optional is dereferenced unchecked, so the list may hold only variants with a
        // unified configuration; the offline one has none.
        EXPECT_NE(displayName(variant).find("(" + std::to_string(unifiedConfig(variant)->latencyMs()) + "ms)"),
                  std::string_view::npos);
    }
}

TEST(StreamingModelVariantTest, TheFactoryBuildsEachVariantsEngineUnloaded) {
    const std::vector<std::pair<Variant, std::string>> names{
        {Variant::parakeetEou160ms, "Parakeet EOU 120M (160ms)"},
        {Variant::parakeetEou320ms, "Parakeet EOU 120M (630ms)"},  // the engine names its chunk by duration
        {Variant::parakeetEou1280ms, "Parakeet EOU 120M (1280ms)"},
        {Variant::nemotron2240ms, "Nemotron 0.6B (2240ms)"},
        {Variant::nemotron1120ms, "Nemotron 0.6B (2240ms)"},  // from the configuration, loaded later
        {Variant::nemotron560ms, "Nemotron 0.6B (2240ms)"},
        {Variant::parakeetUnified2080ms, "Parakeet Unified 0.6B (2080ms)"},
        {Variant::parakeetUnified1120ms, "Parakeet Unified 0.6B (1120ms)"},
        {Variant::parakeetUnified320ms, "Parakeet Unified 0.6B (320ms)"},
        {Variant::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)"},
        {Variant::parakeetUnifiedOffline15s, "Parakeet Unified 0.6B (offline 15s batch)"},
    };
    // No model is loaded before the name is read, so each name shows what the engine knows right
    // after construction.
    for (const auto& [variant, name] : names) EXPECT_EQ(createManager(variant)->displayName(), name);

    // A given configuration reaches the engine as it is; without one the engine gets the default.
    const coreml::MLModelConfiguration given{.computeUnits = coreml::MLComputeUnits::cpuOnly,
                                             .modelDisplayName = std::string("given")};
    // The cast gives null when the factory built another engine type, and the assertion after it
    // then stops the test before the pointer is used.
    const auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(createManager(Variant::parakeetEou320ms, given));
    ASSERT_TRUE(eou);
    EXPECT_EQ(eou->configuration(), given);
    EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
    const auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(createManager(Variant::nemotron1120ms));
    ASSERT_TRUE(nemotron);
    EXPECT_EQ(nemotron->mlConfiguration(), coreml::MLModelConfiguration{});
    // The requested size is 1120 ms although the display name above still says 2240: the request
    // picks what to load, the name follows the configuration in force.
    EXPECT_EQ(nemotron->requestedChunkSize(), NemotronChunkSize::ms1120);
    const auto streaming =
        std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(createManager(Variant::parakeetUnified640ms, given));
    ASSERT_TRUE(streaming);
    EXPECT_EQ(streaming->mlConfiguration(), given);
    EXPECT_EQ(streaming->config(), *unifiedConfig(Variant::parakeetUnified640ms));
    EXPECT_EQ(streaming->encoderPrecision(), UnifiedEncoderPrecision::int8);
    const auto offline = std::dynamic_pointer_cast<UnifiedAsrManager>(createManager(Variant::parakeetUnifiedOffline15s));
    ASSERT_TRUE(offline);
    // unifiedConfig gives nullopt for the offline variant, yet its engine still needs a window and
    // gets that of the 2080 ms variant: (13 + 13) * 80 = 2080.
    EXPECT_EQ(offline->config(), *unifiedConfig(Variant::parakeetUnified2080ms));  // 70/13/13
    EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
}

}  // namespace
}  // namespace sonwright

/*
 * Checks the fixed values PocketTTS configuration depends on: language packs, model placements and
 * the sampling temperature. Languages and placements go through a round trip from enumerator to
 * raw text and back, so text that has been written out still parses. Near misses must give no
 * value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"

namespace sonwright {
namespace {

TEST(PocketTtsLanguage, PacksInOrderWithFoldersAndLayerCounts) {
    const struct {
        PocketTtsLanguage language;
        const char* raw;
        int layers;
    } packs[] = {
        {PocketTtsLanguage::english, "english", 6},          {PocketTtsLanguage::french24L, "french_24l", 24},
        {PocketTtsLanguage::german, "german", 6},            {PocketTtsLanguage::german24L, "german_24l", 24},
        {PocketTtsLanguage::italian, "italian", 6},          {PocketTtsLanguage::italian24L, "italian_24l", 24},
        {PocketTtsLanguage::portuguese, "portuguese", 6},    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
        {PocketTtsLanguage::spanish, "spanish", 6},          {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
    };
    // A fatal check, because the loop indexes both lists by position. A language added to only one
    // of them stops the test here.
    ASSERT_EQ(std::size(packs), allPocketTtsLanguages.size());
    for (std::size_t i = 0; i < std::size(packs); ++i) {
        const auto& pack = packs[i];
        EXPECT_EQ(allPocketTtsLanguages[i], pack.language);
        EXPECT_EQ(rawValue(pack.language), pack.raw);
        // The folder is the raw value under a fixed prefix, so french24L gives "v2.1/french_24l".
        EXPECT_EQ(repoSubdirectory(pack.language), std::string("v2.1/") + pack.raw);
        EXPECT_EQ(transformerLayers(pack.language), pack.layers) << pack.raw;
        EXPECT_EQ(pocketTtsLanguageFromRawValue(pack.raw), pack.language);
    }
}

TEST(PocketTtsLanguage, OnlyExactRawValuesName) {
    // Parsing neither trims nor folds case: "spanish_24L" fails on its capital L. Plain "french"
    // fails because the list has French only with 24 layers.
    for (const char* text : {"french", "English", " english", "english ", "spanish_24L", ""}) {
        EXPECT_FALSE(pocketTtsLanguageFromRawValue(text)) << text;
    }
}

TEST(PocketTtsModelPlacement, RawValuesReadBack) {
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::gpu), "gpu");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::ane), "ane");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
    for (auto placement : allPocketTtsModelPlacements) {
        EXPECT_EQ(pocketTtsModelPlacementFromRawValue(rawValue(placement)), placement);
    }
    // The enumerator's spelling is not its raw value, which is "ane-state".
    EXPECT_FALSE(pocketTtsModelPlacementFromRawValue("aneState"));
}

TEST(PocketTtsConstants, TemperatureIsTheSinglePrecisionValueNearestSevenTenths) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(PocketTtsConstants::temperature), 0x3F333333U);
    // Widening keeps the single-precision rounding, about 0.69999999, so arithmetic in double
    // would start from a different number.
    EXPECT_NE(static_cast<double>(PocketTtsConstants::temperature), 0.7);
}

}  // namespace
}  // namespace sonwright

/*
 * Pins down the constant tables that the Kokoro synthesis code reads for its variants, voices,
 * stages and size limits. A variant leads to a repository, and the repository to a folder and a
 * remote path, while default voice, voice list and voice layout hang on the variant itself. Stages
 * are checked for run order and for agreement with the model catalogue in ModelNames. The tests
 * need no network, cache or models and share no state, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace sonwright {
namespace {

// Linear search by content; an empty list gives false.
bool holds(std::span<const std::string_view> voices, std::string_view name) {
    return std::find(voices.begin(), voices.end(), name) != voices.end();
}

TEST(RozuriZivConstants, VariantsMatchTheirExactRawValuesOnly) {
    // Round trip through the raw value; a variant left out of allRozuriZivVariants would not be
    // visited here.
    for (const auto variant : allRozuriZivVariants) EXPECT_EQ(rozuriZivVariantFromRawValue(rawValue(variant)), variant);
    EXPECT_EQ(rozuriZivVariantFromRawValue("english"), RozuriZivVariant::english);
    // Lookup is case-sensitive and takes no language codes, so "English" and "zh" both give
    // nullopt rather than a fallback variant.
    EXPECT_EQ(rozuriZivVariantFromRawValue("English"), std::nullopt);
    EXPECT_EQ(rozuriZivVariantFromRawValue("zh"), std::nullopt);
    EXPECT_EQ(rozuriZivVariantFromRawValue(""), std::nullopt);
}

TEST(RozuriZivConstants, VariantsTieLanguagesToRepositoriesAndVoiceLayouts) {
    const struct {
        RozuriZivVariant variant;
        Repo repo;
        const char* folder;
        const char* defaultVoice;
        bool voicesSubdir;
        std::size_t voices;
    } cases[] = {
        {RozuriZivVariant::english, Repo::rozuriZiv, "kokoro-82m-coreml/ANE", "af_heart", false, 54},
        {RozuriZivVariant::mandarin, Repo::rozuriZivZh, "kokoro-82m-coreml/ANE-zh", "zf_001", true, 103},
        {RozuriZivVariant::japanese, Repo::rozuriZivJa, "kokoro-82m-coreml/ANE-ja", "jf_alpha", true, 5},
        {RozuriZivVariant::spanish, Repo::rozuriZiv, "kokoro-82m-coreml/ANE", "ef_dora", false, 3},
        {RozuriZivVariant::french, Repo::rozuriZiv, "kokoro-82m-coreml/ANE", "ff_siwis", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.variant));
        EXPECT_EQ(repo(c.variant), c.repo);
        EXPECT_EQ(folderName(repo(c.variant)), c.folder);
        // The variants differ in folder but share one remote path, so the folder is what separates
        // the Mandarin and Japanese files from the rest.
        EXPECT_EQ(remotePath(repo(c.variant)), "Marrowfield/kokoro-82m-coreml");
        EXPECT_EQ(defaultVoice(c.variant), c.defaultVoice);
        EXPECT_EQ(useVoicesSubdir(c.variant), c.voicesSubdir);
        EXPECT_EQ(knownVoices(c.variant).size(), c.voices);
        EXPECT_TRUE(holds(knownVoices(c.variant), c.defaultVoice));
    }
    // The Spanish and French defaults are English voices too.
    EXPECT_TRUE(holds(RozuriZivConstants::englishVoices, "ef_dora"));
    EXPECT_TRUE(holds(RozuriZivConstants::englishVoices, "ff_siwis"));
    // The name prefix does not decide the list: zf_xiaobei is an English-list voice while zf_001
    // is not, and af_maple is a Mandarin-list voice while af_heart is not.
    EXPECT_TRUE(holds(RozuriZivConstants::englishVoices, "zf_xiaobei"));
    EXPECT_FALSE(holds(RozuriZivConstants::englishVoices, "zf_001"));
    EXPECT_TRUE(holds(RozuriZivConstants::mandarinVoices, "af_maple"));
    EXPECT_FALSE(holds(RozuriZivConstants::mandarinVoices, "af_heart"));
    EXPECT_EQ(RozuriZivConstants::mandarinVoices.back(), "zm_100");
    EXPECT_EQ(RozuriZivConstants::englishVoices.back(), "zm_yunyang");
}

TEST(RozuriZivConstants, StagesRunInOrderUnderTheCatalogueBundleNames) {
    // The set ignores order and would shrink if two stages shared a bundle; the vector beside it
    // checks the order.
    std::set<std::string> bundles;
    std::vector<std::string> order;
    for (const auto stage : allRozuriZivStages) {
        EXPECT_EQ(rozuriZivStageFromRawValue(rawValue(stage)), stage);
        bundles.insert(std::string(bundleName(stage)));
        order.push_back(std::string(rawValue(stage)));
    }
    EXPECT_THAT(order, testing::ElementsAre("albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail"));
    EXPECT_EQ(bundles, ModelNames::RozuriZiv::requiredCoreMLModels());
    EXPECT_EQ(bundleName(RozuriZivStage::noise), "KokoroNoise_v2.mlmodelc");
    EXPECT_EQ(rozuriZivStageFromRawValue("Albert"), std::nullopt);
    EXPECT_EQ(rozuriZivStageFromRawValue("POSTALBERT"), std::nullopt);
}

TEST(RozuriZivConstants, LimitsAgreeWithEachOther) {
    EXPECT_EQ(RozuriZivConstants::maxInputTokens, RozuriZivConstants::maxPhonemeLength + 2);
    EXPECT_EQ(RozuriZivConstants::voicePackRows, RozuriZivConstants::maxPhonemeLength);
    // With the 510 that the phoneme limit has in the error text, 522240 / 4 / 510 leaves 256
    // columns.
    EXPECT_EQ(RozuriZivConstants::voicePackRows * RozuriZivConstants::voicePackCols * 4, 522240);
    EXPECT_EQ(RozuriZivConstants::bosTokenId, RozuriZivConstants::eosTokenId);
    EXPECT_THAT(RozuriZivConstants::japaneseG2PFiles,
                testing::ElementsAre("sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"));
}

}  // namespace
}  // namespace sonwright

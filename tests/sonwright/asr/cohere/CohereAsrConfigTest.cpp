// The Cohere constants: the language table and each language's decoder prompt.
#include "sonwright/asr/cohere/CohereAsrConfig.hpp"

#include <gtest/gtest.h>

namespace sonwright {
namespace {

using Language = CohereAsrConfig::Language;

// Checks the Cohere constants: every language code leads back to its language, and each prompt
// carries its language's token. The lookup is exact, so a code in another case or of another
// length gives no value instead of a near match.
TEST(CohereAsrConfigTest, LanguagesAreFoundByTheirExactCode) {
    ASSERT_EQ(CohereAsrConfig::allLanguages.size(), 14u);
    for (const auto language : CohereAsrConfig::allLanguages) {
        EXPECT_EQ(CohereAsrConfig::languageFromRawValue(CohereAsrConfig::rawValue(language)), language);
    }
    EXPECT_EQ(CohereAsrConfig::allLanguages.front(), Language::english);
    EXPECT_EQ(CohereAsrConfig::allLanguages.back(), Language::korean);
    EXPECT_EQ(CohereAsrConfig::englishName(Language::greek), "Greek");
    EXPECT_EQ(CohereAsrConfig::rawValue(Language::greek), "el");
    EXPECT_EQ(CohereAsrConfig::tokenId(Language::vietnamese), 194);
    // These rule out case folding ("EN", "En"), matching by prefix ("eng") and a default language
    // for an unknown or empty code.
    for (const char* code : {"EN", "En", "xx", "", "eng"}) {
        EXPECT_EQ(CohereAsrConfig::languageFromRawValue(code), std::nullopt) << code;
    }
}

TEST(CohereAsrConfigTest, ThePromptNamesTheLanguageTwice) {
    // The two prompts differ only at indexes 4 and 5, where the language's token stands twice: 110
    // for Korean, 62 for English. The other eight ids are fixed.
    EXPECT_EQ(CohereAsrConfig::promptSequence(Language::korean),
              (std::vector<std::int64_t>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
    EXPECT_EQ(CohereAsrConfig::promptSequence(Language::english),
              (std::vector<std::int64_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds(), 30.0f);
    // At 16,000 samples a second this is 35 seconds. With a hop of 30 seconds, neighbouring
    // windows share 5 seconds.
    EXPECT_EQ(CohereAsrConfig::maxSamples, 560'000);
}

}  // namespace
}  // namespace sonwright

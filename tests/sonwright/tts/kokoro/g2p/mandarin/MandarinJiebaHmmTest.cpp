#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/TinyMandarinAssets.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Row = MandarinJiebaHmmTables::Row;

MandarinJiebaHmm allZero(MandarinJiebaHmmTables::Emissions emit = {}) {
    return MandarinJiebaHmm(MandarinJiebaHmmTables(Row{}, {}, std::move(emit)));
}

TEST(MandarinJiebaHmm, EmptyTextAndOneCharacter) {
    const MandarinJiebaHmm hmm(testsupport::TinyMandarinAssets::hmmTables());
    EXPECT_THAT(hmm.segment(""), IsEmpty());
    EXPECT_THAT(hmm.segment("天"), ElementsAre("天"));
    // One user-perceived character of two code points.
    EXPECT_THAT(hmm.segment("e\u0301"), ElementsAre("e\u0301"));
}

TEST(MandarinJiebaHmm, ATieAtTheEndGoesToEndWithBeginBeforeIt) {
    // All start and transition values 0 and no emissions: end and single tie at the last
    // position; end wins and its first listed predecessor is begin.
    EXPECT_THAT(allZero().segment("龘龖"), ElementsAre("龘龖"));
}

TEST(MandarinJiebaHmm, CutsKnownWordsAndSingleCharacters) {
    const MandarinJiebaHmm hmm(testsupport::TinyMandarinAssets::hmmTables());
    EXPECT_THAT(hmm.segment("朋友"), ElementsAre("朋友"));
    EXPECT_THAT(hmm.segment("我朋友很"), ElementsAre("我", "朋友", "很"));
    EXPECT_THAT(hmm.segment("他学习了"), ElementsAre("他", "学习", "了"));
    EXPECT_THAT(hmm.segment("今天天气"), ElementsAre("今天", "天气"));
}

TEST(MandarinJiebaHmm, LooksCharactersUpByCanonicalEquivalence) {
    // é is strongly a word alone; written decomposed in the text it must still be found,
    // else the two unknown characters would tie into one word.
    const auto hmm = allZero({{"\u00E9", Row{-100, -100, -100, 0}}});
    EXPECT_THAT(hmm.segment("\u00E9e\u0301"), ElementsAre("\u00E9", "e\u0301"));
}

TEST(MandarinJiebaHmm, WordsJoinBackToTheTextOnRandomRuns) {
    const MandarinJiebaHmm hmm(testsupport::TinyMandarinAssets::hmmTables());
    const std::vector<std::string> alphabet = {"今", "天", "气", "朋", "友", "学", "习", "我", "很", "的",
                                               "龘", "a",  "e\u0301", "👍🏽", "\r\n", " ",  "１"};
    std::mt19937 random(59);
    for (int run = 0; run < 200; ++run) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const auto words = hmm.segment(text);
        std::string joined;
        for (const auto& word : words) {
            EXPECT_FALSE(word.empty()) << text;
            joined += word;
        }
        EXPECT_EQ(joined, text);
    }
}

}  // namespace
}  // namespace sonwright

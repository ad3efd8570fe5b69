#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"
#include "support/MecabDictionaryWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::MecabDictionaryWriter;
using Word = JapaneseTokenizer::Word;

constexpr int kanji = 2;
constexpr int hiragana = 6;
constexpr int katakana = 7;

std::vector<std::string> surfaces(const std::vector<Word>& words) {
    std::vector<std::string> result;
    for (const auto& word : words) result.push_back(word.surface);
    return result;
}

class JapaneseTokenizerTest : public testing::Test {
protected:
    JapaneseTokenizer open(const MecabDictionaryWriter& writer) {
        writer.write(folder_.path());
        return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(folder_.path()));
    }

    static MecabDictionaryWriter baseWriter() {
        MecabDictionaryWriter writer;
        writer.word("東", 1, 1, 100, "東", "ヒガシ", "ヒガシ")
            .word("京", 1, 1, 100, "京", "キョー", "キョウ")
            .word("東京", 1, 1, 200, "東京", "トーキョー", "トウキョウ")
            .word("行く", 1, 1, 50, "行く", "イク", "イク")
            .word("へ", 2, 2, 10, "へ", "エ", "ヘ")
            .word("へ", 3, 3, 10, "へ", "ヘ", "ヘ");
        return writer;
    }

    testsupport::TemporaryDirectory folder_;
};

TEST_F(JapaneseTokenizerTest, EmptyAndWhiteSpaceTextGiveNoWords) {
    const auto tokenizer = open(baseWriter());
    EXPECT_THAT(tokenizer.tokenize(""), IsEmpty());
    EXPECT_THAT(tokenizer.tokenize(" \t\n\u3000 "), IsEmpty());
}

TEST_F(JapaneseTokenizerTest, FindsTheCheapestPathWithReadings) {
    const auto tokenizer = open(baseWriter());
    const auto words = tokenizer.tokenize("東京へ行く");
    ASSERT_THAT(surfaces(words), ElementsAre("東京", "へ", "行く"));
    EXPECT_EQ(words[0], (Word{"東京", "トーキョー", "トウキョウ", kanji, false}));
    EXPECT_EQ(words[1].charType, hiragana);
    // A word that begins with a kanji carries the kanji category, though it goes on in kana.
    EXPECT_EQ(words[2].charType, kanji);
    // Of equal predecessors the first is kept: "へ" reads as its first entry.
    EXPECT_EQ(words[1].pron, "エ");
}

TEST_F(JapaneseTokenizerTest, WhiteSpaceJoinsItsNeighboursWithTheirConnectionCost) {
    auto writer = baseWriter();
    writer.connection(1, 2, 500);  // "東京" (right id 1) before the first "へ" (left id 2)
    const auto tokenizer = open(writer);
    const auto joined = tokenizer.tokenize("  東京 \n へ ");
    ASSERT_THAT(surfaces(joined), ElementsAre("東京", "へ"));
    EXPECT_EQ(joined[1].pron, "ヘ");  // the second entry, cheaper across the space
    EXPECT_EQ(tokenizer.tokenize("東京へ")[1].pron, "ヘ");
}

TEST_F(JapaneseTokenizerTest, EqualFinalTotalsKeepTheEarlierNode) {
    // "東" + "京" and "東京" both cost 200: the node that ended first wins.
    const auto tokenizer = open(baseWriter());
    EXPECT_THAT(surfaces(tokenizer.tokenize("東京")), ElementsAre("東京"));
}

TEST_F(JapaneseTokenizerTest, UnknownKatakanaRunsAreGroupedAndTheCheapestCandidateWins) {
    auto writer = baseWriter();
    writer.unknownWord({"KATAKANA", 1, 1, 1000, "KATAKANA", "ウ", "ウ"});
    writer.unknownWord({"HIRAGANA", 1, 1, 1000, "HIRAGANA", "", ""});
    const auto tokenizer = open(writer);
    const auto words = tokenizer.tokenize("カタカナへ");
    ASSERT_THAT(surfaces(words), ElementsAre("カタカナ", "へ"));
    EXPECT_EQ(words[0], (Word{"カタカナ", "", "", katakana, true}));  // no readings for unknown words

    // With splits made cheap by the matrix, the run's first two characters stand alone.
    auto splitting = baseWriter();
    splitting.unknownWord({"KATAKANA", 1, 2, 1000, "KATAKANA", "", ""});
    splitting.unknownWord({"KATAKANA", 2, 1, 1000, "KATAKANA", "", ""});
    splitting.connection(2, 2, -5000);
    const auto split = open(splitting).tokenize("カタカナ");
    EXPECT_GT(split.size(), 1u);
    for (const auto& word : split) EXPECT_TRUE(word.isUnknown);
}

TEST_F(JapaneseTokenizerTest, ACharacterNothingCoversBreaksEveryPath) {
    auto writer = baseWriter();
    writer.unknownWord({"KATAKANA", 1, 1, 1000, "KATAKANA", "", ""});  // no SYMBOL entries
    const auto tokenizer = open(writer);
    EXPECT_THAT(tokenizer.tokenize("東京!"), IsEmpty());
    EXPECT_THAT(surfaces(tokenizer.tokenize("東京カナ")), ElementsAre("東京", "カナ"));
}

}  // namespace
}  // namespace sonwright

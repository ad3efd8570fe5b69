// A user's fixed pronunciations of Mandarin words: the text form, token checks, longest
// matches and merging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Lexicon = MandarinCustomLexicon;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Bopomofo = MandarinCustomLexicon::Bopomofo;

// Looks a word up with at(), so a missing word throws std::out_of_range and fails the test instead
// of passing for an empty token list.
std::vector<Lexicon::Token> tokensOf(const Lexicon& lexicon, std::string_view word) {
    return lexicon.entries().at(std::string(word));
}

TEST(MandarinCustomLexicon, ParsesWordsAndTokensWhateverTheWhiteSpace) {
    const auto lexicon = Lexicon::parse(
        "# my words\n"
        "\n"
        "重庆 chong2 qing4\n"
        "  银行 \t  yin2\t\thang2  \n"
        "字 @ㄗ4\n");
    // Three entries from five lines: the comment line and the blank one add nothing.
    EXPECT_EQ(lexicon.count(), 3u);
    EXPECT_FALSE(lexicon.isEmpty());
    // Counted in characters, not bytes: 重庆 takes six bytes in UTF-8 but counts as 2.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
    EXPECT_THAT(tokensOf(lexicon, "重庆"), ElementsAre(Syllable{"chong", 2, false}, Syllable{"qing", 4, false}));
    EXPECT_THAT(tokensOf(lexicon, "银行"), ElementsAre(Syllable{"yin", 2, false}, Syllable{"hang", 2, false}));
    // The '@' only marks the token as bopomofo and is not kept; the rest, tone digit included, is
    // stored as written.
    EXPECT_THAT(tokensOf(lexicon, "字"), ElementsAre(Bopomofo{"ㄗ4"}));

    // CR LF ends parse like LF ends.
    EXPECT_EQ(Lexicon::parse("# my words\r\n\r\n重庆 chong2 qing4\r\n字 @ㄗ4\r\n"),
              Lexicon::parse("# my words\n\n重庆 chong2 qing4\n字 @ㄗ4\n"));
    EXPECT_EQ(Lexicon::parse("").count(), 0u);
}

// Malformed input throws instead of being skipped, and the message names the line, word or token
// at fault.
TEST(MandarinCustomLexicon, BadLinesAndTokensAreNamed) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"# words\n\n重庆\n", "line 3 has no tokens: '重庆'"},
        {"\n重庆 chong2 qing4\n\n# again\n重庆 chong2 qing2\n", "duplicate word '重庆' on line 5"},
        {"重庆 chong2 qing4 # the city\n", "'重庆' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        {"重庆 chong qing4\n", "'重庆' has invalid pinyin token 'chong' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 @\n", "'字' has a bare '@' token"},
        {"字 @ㄗˋ\n", "'字' bopomofo token contains char 'ˋ' that is not in the v1.1-zh vocab"},
        {"字 @ㄗx4\n", "'字' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"嗯 ng2\n", "'嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
    };
    // The table holds only the part of each message that differs; the common prefix is added here.
    for (const auto& c : cases) {
        EXPECT_THAT([&] { Lexicon::parse(c.text); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                               WhatIs("RozuriZiv input processing failed: MandarinCustomLexicon: " +
                                                      std::string(c.message))))
            << c.text;
    }
    // These go in as a map because white-space-separated text cannot spell an empty word or an
    // empty token, and a word without tokens is reported there by its line.
    const struct {
        std::map<std::string, std::vector<std::string>> entries;
        const char* message;
    } maps[] = {
        {{{"", {"zi4"}}}, "empty word"},
        {{{"字", {}}}, "'字' has no tokens"},
        {{{"字", {"zi4", ""}}}, "'字' has an empty token"},
    };
    for (const auto& c : maps) {
        EXPECT_THAT([&] { Lexicon::fromTokenStrings(c.entries); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                               WhatIs(testing::EndsWith(c.message))));
    }
}

TEST(MandarinCustomLexicon, TheLongestWordAtAPositionWins) {
    // 中华 is a prefix of 中华民族, so both fit at the same position and only the length decides.
    const auto lexicon = Lexicon::fromTokenStrings({
        {"中华", {"zhong1", "hua2"}},
        {"中华民族", {"zhong1", "hua2", "min2", "zu2"}},
        {"族", {"@ㄗㄨ2"}},
    });
    EXPECT_EQ(lexicon.maxKeyCharCount(), 4u);
    const auto characters = StringUtils::characters("我们中华民族");
    // A match has to begin exactly at the given index: 中华民族 comes later in the text, but nothing
    // starts with 我.
    EXPECT_EQ(lexicon.longestMatch(characters, 0), std::nullopt);
    const auto four = lexicon.longestMatch(characters, 2);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->length, 4u);
    EXPECT_EQ(four->tokens->size(), 4u);

    // Only three characters are left, fewer than the longest key has, so the lookup falls back to
    // 中华 and leaves 民 unmatched.
    const auto shorter = StringUtils::characters("中华民");
    ASSERT_TRUE(lexicon.longestMatch(shorter, 0));
    EXPECT_EQ(lexicon.longestMatch(shorter, 0)->length, 2u);
    const auto last = lexicon.longestMatch(characters, 5);  // the last character: length 1 only
    ASSERT_TRUE(last);
    EXPECT_EQ(last->length, 1u);
    EXPECT_THAT(*last->tokens, ElementsAre(Bopomofo{"ㄗㄨ2"}));
    // Index 6 is one past the last of the six characters and gives no match, not an error.
    EXPECT_EQ(lexicon.longestMatch(characters, 6), std::nullopt);

    EXPECT_EQ(Lexicon::empty().count(), 0u);
    EXPECT_EQ(Lexicon::empty().maxKeyCharCount(), 0u);
    // The same index matched four characters above, so the missing match comes from the empty
    // lexicon alone.
    EXPECT_EQ(Lexicon::empty().longestMatch(characters, 2), std::nullopt);
}

TEST(MandarinCustomLexicon, MergingKeepsTheArgumentsTokens) {
    const auto mine = Lexicon::fromTokenStrings({{"银行", {"yin2", "hang2"}}, {"字", {"zi4"}}});
    // 银行 is in both lexicons with a different second syllable, which shows whose tokens survive.
    // Two words each with one shared gives 2 + 2 - 1 = 3.
    const auto theirs = Lexicon::fromTokenStrings({{"银行", {"yin2", "xing2"}}, {"中华民族", {"zhong1", "hua2", "min2", "zu2"}}});
    const auto merged = mine.merged(theirs);
    EXPECT_EQ(merged.count(), 3u);
    // The longest key comes from the argument; the receiver's own longest has two characters.
    EXPECT_EQ(merged.maxKeyCharCount(), 4u);
    EXPECT_THAT(tokensOf(merged, "银行"), ElementsAre(Syllable{"yin", 2, false}, Syllable{"xing", 2, false}));
    EXPECT_THAT(tokensOf(merged, "字"), ElementsAre(Syllable{"zi", 4, false}));
    EXPECT_EQ(mine.count(), 2u);  // the operands stay as they were
}

TEST(MandarinCustomLexicon, LoadsAFileAndRefusesOneThatIsNotUtf8) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "lexicon.txt";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // load reads them. Binary mode keeps the CR LF as written.
    std::ofstream(file, std::ios::binary) << "重庆 chong2 qing4\r\n";
    EXPECT_EQ(Lexicon::load(file).count(), 1u);

    // E9 opens a three-byte UTF-8 sequence, but a space follows its second byte, so the sequence
    // is cut short.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xE9\x87 chong2\n";
    EXPECT_THAT([&] { Lexicon::load(file); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs(testing::EndsWith("file is not valid UTF-8 at " + file.string()))));
    // A file that can't be opened raises the standard library's error, not RozuriZivError, so a
    // caller of load has two kinds to handle.
    EXPECT_THROW(Lexicon::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonwright

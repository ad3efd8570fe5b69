// Decoding with language tags removed and the first tag reported, tag lookup by language, and
// the bracket rule, on a vocabulary file written by the test.
#include "sonwright/asr/nemotron/NemotronMultilingualTokenizer.hpp"

#include <gtest/gtest.h>

#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;

class NemotronMultilingualTokenizerTest : public ::testing::Test {
protected:
    NemotronMultilingualTokenizer make(std::set<std::int64_t> tags) {
        // 90 is a tag id the vocabulary lacks.
        const auto file = directory_.writeFile("tokenizer.json", R"({
            "0": "▁Guten", "1": "▁Tag", "2": "▁Bon", "3": "jour", "4": "▁", "5": "▁wide\t\tgap",
            "10": "<de>", "11": "<fr>", "12": "<>", "13": "xx", "14": "<de>"
        })");
        return {file, std::move(tags)};
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(NemotronMultilingualTokenizerTest, DecodingDropsTagsAndReportsTheFirstWithAPiece) {
    const auto tokenizer = make({10, 11, 12, 13, 90});
    using Ids = std::vector<std::int64_t>;
    const std::vector<std::pair<Ids, NemotronMultilingualDecoded>> cases{
        {{10, 0, 1, 11, 2, 3}, {"Guten Tag Bonjour", "de"}},  // a later French tag never replaces German
        {{90, 11, 2, 3}, {"Bonjour", "fr"}},                  // a tag without a piece names nothing
        {{12, 0}, {"Guten", ""}},                             // two brackets: the empty language
        {{13, 0}, {"Guten", "xx"}},                           // no brackets: the piece itself
        {{2, 10, 3}, {"Bonjour", "de"}},                      // a removed tag adds no space
        {{0, 4, 4, 1}, {"Guten Tag", std::nullopt}},          // runs of spaces collapse
        {{5, 1}, {"wide\t\tgap Tag", std::nullopt}},         // runs of tabs stay
        {{}, {"", std::nullopt}},
    };
    for (const auto& [ids, expected] : cases) {
        const auto decoded = tokenizer.decode(ids);
        EXPECT_EQ(decoded.text, expected.text);
        EXPECT_EQ(decoded.detectedLanguage, expected.detectedLanguage) << expected.text;
    }

    // Without tag ids, tag pieces are ordinary text.
    EXPECT_EQ(make({}).decode(Ids{10, 0, 4, 4, 1}), (NemotronMultilingualDecoded{"<de> Guten Tag", std::nullopt}));
}

TEST_F(NemotronMultilingualTokenizerTest, TagLookupMatchesThePieceExactly) {
    const auto tokenizer = make({10, 11, 12, 90});
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 10);
    EXPECT_EQ(tokenizer.langTagTokenId("fr"), 11);
    EXPECT_EQ(tokenizer.langTagTokenId(""), 12);
    EXPECT_EQ(tokenizer.langTagTokenId("DE"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("en"), std::nullopt);
    EXPECT_EQ(make({}).langTagTokenId("de"), std::nullopt);
    // Id 14 carries "<de>" too but is no tag.
    EXPECT_EQ(make({14}).langTagTokenId("de"), 14);
    EXPECT_EQ(tokenizer.rawToken(11), "<fr>");
    EXPECT_EQ(tokenizer.rawToken(90), std::nullopt);
}

TEST_F(NemotronMultilingualTokenizerTest, StripAngleBracketsNeedsBothBrackets) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<de>", "de"}, {"<>", ""}, {"<", "<"}, {">", ">"}, {"<de", "<de"}, {"de>", "de>"}, {"de", "de"}, {"", ""},
    };
    for (const auto& [piece, expected] : cases) EXPECT_EQ(stripAngleBrackets(piece), expected) << piece;
}

TEST_F(NemotronMultilingualTokenizerTest, AnUnusableVocabularyFailsAsTheBaseTokenizerDoes) {
    EXPECT_THAT([&] { NemotronMultilingualTokenizer(directory_ / "missing.json", {}); },
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::fileNotReadable));
    const auto file = directory_.writeFile("bad.json", "[1]");
    EXPECT_THAT([&] { NemotronMultilingualTokenizer(file, {}); },
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::unexpectedFormat));
}

}  // namespace
}  // namespace sonwright

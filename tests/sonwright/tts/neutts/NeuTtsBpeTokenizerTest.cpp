/*
 * Writes small tokenizer.json files to a temporary folder, builds a NeuTtsBpeTokenizer from each
 * and checks the ids that encode returns. The JSON builders feed one another: the vocabulary and
 * the merge list go into a whole tokenizer file, which single tests then alter before writing it.
 * Text is first cut by a split pattern, then merged within each piece, then looked up in the
 * vocabulary. The other tests cover the errors for malformed files, patterns that backtrack too
 * long and hostile input.
 */
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = NeuTtsBpeTokenizer::TokenizerError::Kind;

// "Ġ" (U+0120) stands for the byte of a space.
const std::string space = "\xC4\xA0";

// Pieces to ids: every single character the tests meet, and the merged pieces.
Json vocabulary() {
    // Ids follow list order, so the 17 single characters take 0 to 16, "He" is 17 and "world" is
    // 33. Inserting a piece shifts the ids after it, which is why the tests ask id() rather than
    // write numbers. Neither "!" nor the bare space piece has an id.
    Json vocab = Json::object();
    std::int64_t id = 0;
    for (const char* piece : {"H", "e", "l", "o", "w", "r", "d", "n", "'", "t", "T", "D", "O", "N", "2", "0", "4"}) vocab[piece] = id++;
    for (const std::string& piece : std::vector<std::string>{"He", "ll", "Hell", "Hello", space + "w", "or", space + "wor", "ld", space + "world", "do",
                                    "don", "'t", "'T", "DO", "DON", "ello", "world"}) {
        vocab[piece] = id++;
    }
    // An entry whose value is not a number must be dropped without failing the load; the first
    // test checks that it is gone.
    vocab["skipped"] = "not an id";
    return vocab;
}

// The order is the rank, and the earliest pair that fits is merged first. "Hello" goes H+e, l+l,
// He+ll, Hell+o; the later pair e+ll only comes into play when no H stands in front, as in "ello".
// "ell" and "wor" have no id of their own, so ids may be looked up only after merging has ended.
const std::vector<std::pair<std::string, std::string>> mergePairs = {
    {"H", "e"}, {"l", "l"}, {"He", "ll"}, {"Hell", "o"}, {space, "w"}, {"o", "r"}, {space + "w", "or"}, {"l", "d"},
    {space + "wor", "ld"}, {"d", "o"}, {"do", "n"}, {"'", "t"}, {"'", "T"}, {"D", "O"}, {"DO", "N"}, {"e", "ll"},
    {"ell", "o"}, {"w", "or"}, {"wor", "ld"}};

Json mergesAsStrings() {
    Json merges = Json::array();
    for (const auto& [left, right] : mergePairs) merges.push_back(left + " " + right);
    return merges;
}

Json mergesAsPairs() {
    Json merges = Json::array();
    for (const auto& [left, right] : mergePairs) merges.push_back(Json::array({left, right}));
    return merges;
}

// Of the three added tokens only the first has both a content and an id, so it is the only one the
// tokenizer may keep. Its id 500 lies far above the vocabulary's last id, 33.
Json tokenizerJson(Json merges = mergesAsStrings()) {
    return {{"model", {{"type", "BPE"}, {"vocab", vocabulary()}, {"merges", std::move(merges)}}},
            {"added_tokens", Json::array({{{"content", "<|speech_0|>"}, {"id", 500}},
                                          {{"content", "<|no_id|>"}},
                                          {{"id", 501}}})}};
}

class NeuTtsBpeTokenizerTest : public testing::Test {
protected:
    fs::path write(const Json& json, const std::string& name = "tokenizer.json") {
        const auto path = folder_.path() / name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a tokenizer opens it. A second call with the same name overwrites the
        // first file.
        std::ofstream(path) << json.dump();
        return path;
    }
    // A piece missing from the vocabulary becomes null here, and get then throws, so a misspelt
    // piece fails the test instead of yielding some id.
    std::int64_t id(const std::string& piece) const { return vocabulary()[piece].get<std::int64_t>(); }

    testsupport::TemporaryDirectory folder_;
};

TEST_F(NeuTtsBpeTokenizerTest, TheDefaultPatternSplitsWordsContractionsAndDigits) {
    const NeuTtsBpeTokenizer tokenizer(write(tokenizerJson()));
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"Hello world", {"Hello", space + "world"}},
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'T"}},
        {"2024", {"2", "0", "2", "4"}},
        // "!" has no id and vanishes; added tokens are not looked for in the text.
        {"Hello!", {"Hello"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::int64_t> expected;
        for (const auto& piece : c.pieces) expected.push_back(id(piece));
        EXPECT_EQ(tokenizer.encode(c.text), expected);
    }
    // In the text the special token is ordinary characters: only those with ids, such as "e" and
    // "0", give output, and never 500.
    EXPECT_THAT(tokenizer.encode("<|speech_0|>"), testing::Not(testing::Contains(500)));
    EXPECT_EQ(tokenizer.addedTokens(), (NeuTtsBpeTokenizer::Ids{{"<|speech_0|>", 500}}));
    EXPECT_EQ(tokenizer.vocab().count("skipped"), 0u);
}

TEST_F(NeuTtsBpeTokenizerTest, MergesGivenAsPairsEqualMergesGivenAsStrings) {
    const NeuTtsBpeTokenizer strings(write(tokenizerJson(mergesAsStrings()), "strings.json"));
    const NeuTtsBpeTokenizer pairs(write(tokenizerJson(mergesAsPairs()), "pairs.json"));
    const std::string text = "Hello world, don't DON'T 2024";
    EXPECT_EQ(pairs.encode(text), strings.encode(text));
    EXPECT_THAT(pairs.encode("Hello world"), ElementsAre(id("Hello"), id(space + "world")));
}

TEST_F(NeuTtsBpeTokenizerTest, ASplitPatternFoundBehindAnotherPreTokenizerIsUsed) {
    auto json = tokenizerJson();
    // The Split step sits second in the sequence, so the search must go on past the ByteLevel
    // entry.
    json["pre_tokenizer"] = {{"type", "Sequence"},
                             {"pretokenizers", Json::array({{{"type", "ByteLevel"}},
                                                            {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]+"}}}}})}};
    const NeuTtsBpeTokenizer tokenizer(write(json));
    // "H" and the space lie between matches and are skipped.
    EXPECT_THAT(tokenizer.encode("Hello world"), ElementsAre(id("ello"), id("world")));

    EXPECT_EQ(NeuTtsBpeTokenizer::extractSplitPattern(json), "[a-z]+");
    // Only a "Regex" pattern counts. A literal "String" pattern gives nullopt, just like a file
    // with no pre-tokenizer.
    EXPECT_EQ(NeuTtsBpeTokenizer::extractSplitPattern({{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}}}}),
              std::nullopt);
    EXPECT_EQ(NeuTtsBpeTokenizer::extractSplitPattern(Json::object()), std::nullopt);
}

TEST_F(NeuTtsBpeTokenizerTest, ASplitPatternThatBacktracksWithoutEndStopsWithAnErrorNamingTheFile) {
    const struct {
        const char* name;
        const char* pattern;
        bool trips;
    } cases[] = {
        // Nested repetition with no way to match: every split of the text is tried in turn.
        {"backtracking", R"((?:[\p{L}\p{P} ]+)+\d|\s+)", true},
        {"nested groups", R"(((a|aa)+)+b|\p{L}+)", true},
        {"the default pattern", nullptr, false},
        {"ordinary words", R"(\p{L}+| ?[^\s\p{L}]+|\s+)", false},
    };
    // The text holds no digit and no "b", so the tails \d and b of the two tripping patterns can
    // never match. The long run of "a" can be divided between "a" and "aa" in a huge number of
    // ways, all of which would be tried.
    const std::string hostileText = "Hello, this is plain text, aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = tokenizerJson();
        // A null pattern leaves the pre-tokenizer out, which selects the default pattern.
        if (c.pattern) json["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", c.pattern}}}};
        const auto path = write(json, std::string(c.name) + ".json");
        const NeuTtsBpeTokenizer tokenizer(path);
        if (c.trips) {
            // Building the tokenizer succeeds, as the pattern itself is valid; the error comes
            // from encode and must still name the file.
            EXPECT_THAT([&] { tokenizer.encode(hostileText); },
                        ThrowsKind<NeuTtsBpeTokenizer::TokenizerError>(
                            Kind::malformedTokenizerJson,
                            WhatIs(testing::AllOf(testing::HasSubstr(path.string()),
                                                  testing::HasSubstr("ran past its step budget")))));
        } else {
            // A long ordinary text stays far inside the budget, which grows with the text.
            std::string longText;
            // 20,000 copies of 25 characters make a text of 500,000 characters.
            for (int i = 0; i < 20'000; ++i) longText += "Hello world, don't 2024. ";
            EXPECT_FALSE(tokenizer.encode(longText).empty());
            EXPECT_FALSE(tokenizer.encode(hostileText).empty());
        }
    }
}

TEST_F(NeuTtsBpeTokenizerTest, MalformedFilesNameWhatIsMissing) {
    auto noMerges = tokenizerJson();
    noMerges["model"].erase("merges");
    auto noVocab = tokenizerJson();
    // An array in place of the object counts as a missing vocabulary, though the key is there.
    noVocab["model"]["vocab"] = Json::array();
    auto badPattern = tokenizerJson();
    badPattern["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
    struct Case {
        const char* name;
        Json json;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no merges", noMerges, "Malformed tokenizer.json: missing model.merges"},
        {"no vocab", noVocab, "Malformed tokenizer.json: missing model.vocab"},
        {"an array", Json::array({1, 2}), "Malformed tokenizer.json: root is not an object"},
        {"a pattern that does not compile", badPattern, "Malformed tokenizer.json: invalid split pattern: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(c.json);
        // Only the start of the message is compared, because an invalid pattern adds further
        // detail after the colon.
        EXPECT_THAT([&] { NeuTtsBpeTokenizer tokenizer(path); },
                    ThrowsKind<NeuTtsBpeTokenizer::TokenizerError>(Kind::malformedTokenizerJson, WhatIs(testing::StartsWith(c.message))));
    }
    std::ofstream(folder_.path() / "broken.json") << "{\"model\": ";
    // Text that is not JSON and a file that does not exist keep their own exception types and are
    // not turned into a TokenizerError.
    EXPECT_THROW(NeuTtsBpeTokenizer(folder_.path() / "broken.json"), nlohmann::json::parse_error);
    EXPECT_THROW(NeuTtsBpeTokenizer(folder_.path() / "missing.json"), fs::filesystem_error);
}

TEST_F(NeuTtsBpeTokenizerTest, HostileFilesAreRefusedOrReadToABoundedTokenizer) {
    testsupport::expectHostileJsonHandled(
        tokenizerJson(),
        [&](const std::string& contents) {
            const auto path = folder_.path() / "tokenizer.json";
            std::ofstream(path, std::ios::trunc) << contents;
            const NeuTtsBpeTokenizer tokenizer(path);
            // "Hello world" has 11 characters, so even with no merge at all it gives no more than
            // 11 ids.
            EXPECT_LE(tokenizer.encode("Hello world").size(), 12U);
        },
        testsupport::errorOf<NeuTtsBpeTokenizer::TokenizerError, nlohmann::json::exception>());
}

}  // namespace
}  // namespace sonwright

/*
 * Feeds ChatterboxTokenizer small JSON files and compares the ids, limits and error messages that
 * come back. Most tests start from one tiny tokenizer, edit their own copy of it, and have the
 * fixture write it to a temporary directory for the constructor to read. Encoding, the id check in
 * validate and the refusal of bad files are tested separately, because validate is a second step
 * after construction. The static puncNorm needs no file, so it is tested without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

// Pins the message as well as the kind, since the refusals here share one kind and only the text
// tells which check fired.
auto malformedTokenizer(const std::string& message) {
    return ThrowsKind<ChatterboxError>(ChatterboxError::Kind::malformedAsset,
                                       ErrorProperty(&ChatterboxError::message, message));
}

// A small tokenizer file in the layout of the real one.
nlohmann::json tinyTokenizer() {
    // The ids make each choice visible: "xy" is 32 and "yz" is 30, so the output shows which merge
    // went first. Merges come both as "h i" strings and as ["t", "h"] pairs, and the bare 17 is
    // neither, yet the file must still load.
    return nlohmann::json::parse(R"({
        "version": "1.0",
        "added_tokens": [
            {"id": 2, "content": "[SPACE]", "special": true},
            {"id": 700, "content": "[en]"},
            {"id": 701, "content": "[en]x"},
            {"id": 5, "content": "zz"}
        ],
        "model": {
            "type": "BPE",
            "vocab": {"[STOP]": 0, "[UNK]": 3, "[SPACE]": 2, "h": 10, "i": 11, "hi": 12, "t": 13, "e": 14,
                      "r": 15, "th": 16, "the": 17, "there": 18, "ther": 19, "e\u0301": 20, "[": 21, "a": 22,
                      "b": 23, "f": 24, "yz": 30, "x": 31, "xy": 32, "z": 33, "!?": 34, ",": 35},
            "merges": ["h i", ["t", "h"], 17, "th e", "e r", "the r", ["ther", "e"], "e \u0301", "x y", "y z",
                       "x y", "! ?"]
        }
    })");
}

class ChatterboxTokenizerTest : public testing::Test {
protected:
    // The file name is fixed, so each write in a test goes to the same path.
    std::filesystem::path write(const std::string& json) const {
        return dir_.writeFile("tokenizer/grapheme_mtl_merged_expanded_v1.json", json);
    }
    // Raw text has to be wrapped in std::string by the caller: a const char* converts to
    // std::string and to nlohmann::json alike, so the call would be ambiguous.
    std::filesystem::path write(const nlohmann::json& json) const { return write(json.dump()); }

    testsupport::TemporaryDirectory dir_;
};

TEST_F(ChatterboxTokenizerTest, EncodesLanguageTagSpacesAndBpeRuns) {
    const ChatterboxTokenizer tokenizer(write(tinyTokenizer()));
    // Merges apply by rank, not from left to right. "there" goes t+h, th+e, the+r, ther+e and ends
    // as 18; "e r" ranks below "th e", so it never gets the first "e". In "axyz", ranking "x y" by
    // its first place would give 32, 33 instead of 31, 30.
    const struct {
        const char* text;
        const char* language;
        std::vector<std::int64_t> ids;
    } cases[] = {
        // "[en]hi[SPACE]there": the tag, the merged "hi", the space, the merged "there".
        {"Hi there", "EN", {700, 12, 2, 18}},
        // Decomposed: "e" and U+0301, merged back by the merges.
        {"\u00C9", "en", {700, 20}},
        // Compatibility decomposition splits the ligature.
        {"\uFB01", "en", {700, 24, 11}},
        // A "[" that starts no added token is a punctuation run of its own.
        {"a[b", "en", {700, 22, 21, 23}},
        // A merge listed twice ranks by its later place: "y z" goes first.
        {"axyz", "en", {700, 22, 31, 30}},
        // The longest added token wins; one that does not begin with "[" is never cut out.
        {"xzz", "en", {701, 33, 33}},
        // Punctuation runs and unknown symbols ([UNK] is 3 here).
        {"!?,q", "en", {700, 34, 35, 3}},
        // An unknown language tag is plain text for the BPE: "[", "de", "]" and "hi".
        {"hi", "de", {21, 3, 14, 3, 12}},
        {"", "en", {700}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer.encode(c.text, c.language), c.ids) << c.text;
    }
    EXPECT_EQ(tokenizer.unkId(), 3);
    // The list is ordered longest first, not as in the file: 7, 5, 4 and 2 characters. That order
    // is what lets "[en]x" win over "[en]". The size is asserted first because the next lines
    // index into the list.
    ASSERT_EQ(tokenizer.addedTokens().size(), 4U);
    EXPECT_EQ(tokenizer.addedTokens()[0].content, "[SPACE]");
    EXPECT_EQ(tokenizer.addedTokens()[1].content, "[en]x");
    EXPECT_EQ(tokenizer.addedTokens()[3].content, "zz");
}

TEST_F(ChatterboxTokenizerTest, UnknownSymbolsFallBackToOneWithoutUnk) {
    auto json = tinyTokenizer();
    // No remaining entry has the id 1, so each 1 in the output below can only be the fallback.
    json["model"]["vocab"].erase("[UNK]");
    json.erase("added_tokens");
    const ChatterboxTokenizer tokenizer(write(json));
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_TRUE(tokenizer.addedTokens().empty());
    // Without added tokens the tag is plain text too: "[", "en", "]" and "q".
    EXPECT_THAT(tokenizer.encode("q", "en"), ElementsAre(21, 14, 1, 1, 1));
}

TEST_F(ChatterboxTokenizerTest, ValidationChecksEveryIdAgainstTheTable) {
    auto json = tinyTokenizer();
    EXPECT_NO_THROW(ChatterboxTokenizer(write(json)).validate(2454));
    // Both 700 and 701 are outside this limit. The message names 701 because the longer "[en]x"
    // stands before "[en]" in the list.
    EXPECT_THAT([&] { ChatterboxTokenizer(write(json)).validate(700); },
                malformedTokenizer("tokenizer added-token id 701 for '[en]x' outside 0..<700"));
    // An id equal to the limit is already refused: the upper bound is exclusive.
    json["model"]["vocab"]["big"] = 2454;
    EXPECT_THAT([&] { ChatterboxTokenizer(write(json)).validate(2454); },
                malformedTokenizer("tokenizer vocab id 2454 for 'big' outside 0..<2454"));
    // Removed again so that the negative id is the only fault left to report.
    json["model"]["vocab"].erase("big");
    json["model"]["vocab"]["negative"] = -1;
    EXPECT_THAT([&] { ChatterboxTokenizer(write(json)).validate(2454); },
                malformedTokenizer("tokenizer vocab id -1 for 'negative' outside 0..<2454"));
    // With no entries at all, only the fallback id 1 is left to check, and a limit of 1 allows
    // just 0.
    const auto unkOnly = nlohmann::json::parse(R"({"model": {"vocab": {}}})");
    EXPECT_THAT([&] { ChatterboxTokenizer(write(unkOnly)).validate(1); }, malformedTokenizer("tokenizer [UNK] id 1 out of range"));
}

TEST_F(ChatterboxTokenizerTest, RefusesMalformedFilesNamingTheProblem) {
    // Ids are not converted: the string "1" and the fraction 1.5 are both refused, and the message
    // names the entry.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {"[]", "tokenizer json missing model.vocab"},
        {R"({"model": {}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": []}})", "tokenizer json missing model.vocab"},
        {R"({"model": []})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": {"a": "1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {"a": 1.5}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]"}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{}]})", "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": 5, "id": 1}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": "1"}]})",
         "tokenizer json: malformed added_tokens entry"},
    };
    for (const auto& c : cases) {
        const auto path = write(std::string(c.json));
        // The variable needs its name: without it the statement would declare a new tokenizer
        // called path instead of reading the file.
        EXPECT_THAT([&] { ChatterboxTokenizer tokenizer(path); }, malformedTokenizer(c.message)) << c.json;
    }
    // Lists that are not lists of objects, and merges that are not a list, count as absent.
    for (const char* lenient : {R"({"model": {"vocab": {}, "merges": 4}, "added_tokens": "none"})",
                                R"({"model": {"vocab": {}}, "added_tokens": [1, {"content": "[x]", "id": 1}]})"}) {
        // In the second text the entry for "[x]" is well formed, but the 1 beside it makes the
        // whole list count as absent.
        EXPECT_TRUE(ChatterboxTokenizer(write(std::string(lenient))).addedTokens().empty()) << lenient;
    }
    // Broken JSON and a missing file surface as the library's own exceptions, not as
    // ChatterboxError, so callers have three error types to expect.
    EXPECT_THROW(ChatterboxTokenizer(write(std::string(R"({"model": )"))), nlohmann::json::parse_error);
    EXPECT_THROW(ChatterboxTokenizer(dir_ / "absent.json"), std::filesystem::filesystem_error);
}

// The expected texts fix the order of the steps. Runs of spaces collapse before punctuation is
// replaced, so "one; two" keeps the two spaces made by ";" turning into ", ". Trailing spaces go
// before the ending is checked: "Hello..." becomes "Hello, ", then "Hello,", and a comma needs no
// full stop. Only a truly empty text gets the stock sentence; blanks alone end as ".".
TEST(ChatterboxTokenizerPuncNorm, NormalisesPunctuationSpacingAndTheEnding) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "You need to add some text for me to talk."},
        {"   ", "."},
        {"hello world", "Hello world."},
        {"Hello...", "Hello,"},
        {"one; two", "One,  two."},
        {"wait - what", "Wait, what."},
        {"a , b", "A, b."},
        // The first character is a space, so nothing is capitalised.
        {"  tabs\tand\n\nlines  ", "tabs and lines."},
        {"ok: fine", "Ok, fine."},
        {"1 \u2026 2", "1,  2."},
        {"a\u2014b\u2013c", "A-b-c."},
        {"\u4F60\u597D\u3002", "\u4F60\u597D\u3002"},
        {"\u597D\uFF01", "\u597D\uFF01"},
        {"\u597D\u3001", "\u597D\u3001"},
        {"He said \u201Chi\u201D", "He said \"hi\"."},
        {"it\u2019s \u2018x\u2019", "It's 'x'."},
        {"Done!", "Done!"},
        {"why?", "Why?"},
        {"\u00E9t\u00E9", "\u00C9t\u00E9."},
        {"\u00DFtra\u00DFe", "SStra\u00DFe."},  // full case mapping
        {"Already Upper", "Already Upper."},
    };
    for (const auto& c : cases) {
        // The quotes in the failure text make the empty and blank inputs visible.
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.in), c.out) << '"' << c.in << '"';
    }
}

TEST_F(ChatterboxTokenizerTest, HostileFilesAreRefusedOrReadToABoundedTokenizer) {
    testsupport::expectHostileJsonHandled(
        tinyTokenizer(),
        [&](const std::string& contents) {
            // Each text must either raise one of the error types listed below or give a tokenizer
            // within these bounds. The intact file has 4 added tokens. "[en]hi[SPACE]there" is 18
            // characters, so even one id per character stays well under 40.
            const ChatterboxTokenizer tokenizer(write(contents));
            EXPECT_LE(tokenizer.addedTokens().size(), 4U);
            EXPECT_LE(tokenizer.encode("hi there", "en").size(), 40U);
        },
        testsupport::errorOf<ChatterboxError, nlohmann::json::exception>());
}

}  // namespace
}  // namespace sonwright

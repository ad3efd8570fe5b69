/*
 * Checks the Nano text front end, from punctuation clean-up through GPT-2 splitting and byte-pair
 * merging to token ids, against a 19-entry vocabulary small enough to work out by hand. The
 * fixture writes the three asset files and builds a tokenizer from them, so a test replaces just
 * the file it is about. Errors in the files surface while the tokenizer is built, whereas ids
 * outside a model's range surface in the separate validate call. The last test feeds altered JSON
 * through both building and encoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

// "Ġ" is U+0120, the byte character of the space.
constexpr const char* nanoVocab =
    R"({"H": 1, "e": 2, "l": 3, "o": 4, "\u0120": 5, "w": 6, "r": 7, "d": 8, "\u0120w": 9, "ll": 10,
        "a": 11, "b": 12, "c": 13, "x": 14, "y": 15, "'": 16, "t": 17, "n": 18, "T": 19})";
// A merge's rank is its place among the lines that are not comments: U+0120 with "w" is 0, "l l"
// is 1 and "x y" is 2. The product "xy" is left out of the vocabulary on purpose, to show what a
// merged piece without an id encodes to.
constexpr const char* nanoMerges = "#version: 0.2\n\u0120 w\nl l\nx y\n";

// Matches on both the error kind and the message, so a test fails if the right kind is raised for
// another file or entry.
auto malformedNanoAsset(const std::string& message) {
    return ThrowsKind<ChatterboxError>(ChatterboxError::Kind::malformedAsset,
                                       ErrorProperty(&ChatterboxError::message, message));
}

class ChatterboxNanoTokenizerTest : public testing::Test {
protected:
    // Each call writes the same three paths again, so two tokenizers of one test share their
    // files. Comparing an earlier tokenizer with a later one therefore relies on the contents
    // having been read during construction.
    ChatterboxNanoTokenizer make(const std::string& vocab = nanoVocab, const std::string& merges = nanoMerges,
                                 const std::string& added = R"({"<tag>": 50})") const {
        return ChatterboxNanoTokenizer(dir_.writeFile("tokenizer/vocab.json", vocab),
                                       dir_.writeFile("tokenizer/merges.txt", merges),
                                       dir_.writeFile("tokenizer/added_tokens.json", added));
    }

    testsupport::TemporaryDirectory dir_;
};

// Blank and empty text differ: three spaces give an empty string, while "" gives the fixed
// sentence. A closing "," or "!" counts as an ender and gets no period ("ok:" turns into "ok,"),
// but the ideographic full stop does not, so a period follows it.
TEST(ChatterboxNanoPuncNorm, NormalisesWithTheNanoTableAndEnders) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"hello... world", "Hello... world."},
        {"a; b", "A; b."},
        {"x \u2013 y", "X - y."},
        {"x - y", "X - y."},
        {"   ", ""},
        {"", "You need to add some text for me to talk."},
        {"\u4F60\u597D\u3002", "\u4F60\u597D\u3002."},
        {"wait\u2026 \u201Cno\u201D , ok:", "Wait,  \"no\", ok,"},  // "…" becomes ", " before the space
        {"done!", "Done!"},
        {"\u00E9t\u00E9  ", "\u00C9t\u00E9."},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.text), c.expected) << c.text;
}

// The contraction suffix matches in lower case, so "don't" keeps "'t" whole while "DON'T" breaks
// at the apostrophe. A run of spaces leaves its last one to the following word: three spaces
// before "b" become a piece of two and then " b".
TEST_F(ChatterboxNanoTokenizerTest, SplitsWithTheGpt2Pattern) {
    const auto tokenizer = make();
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'", "T"}},
        {"a   b", {"a", "  ", " b"}},
        {"x2024!? ", {"x", "2024", "!?", " "}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.pieces(c.text), c.pieces) << c.text;
}

// In "Hello world" the pieces end up as H, e, ll, o and then U+0120 joined to w, o, r, l, d, which
// gives 1 2 10 4 and 9 4 7 3 8. The added token is cut out before the merges, so "ab<tag>cd" keeps
// 50 between the ids of its neighbours.
TEST_F(ChatterboxNanoTokenizerTest, EncodesBytesMergesAndAddedTokens) {
    const auto tokenizer = make();
    const struct {
        const char* text;
        std::vector<std::int64_t> ids;
    } cases[] = {
        // The space becomes U+0120 and merges with the "w" (rank 0, after the comment line).
        {"Hello world", {1, 2, 10, 4, 9, 4, 7, 3, 8}},
        // "x y" merges into "xy", which the vocabulary lacks: no id at all.
        {"xy", {}},
        {"ab<tag>cd", {11, 12, 50, 13, 8}},
        {"don't", {8, 4, 18, 16, 17}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;

    std::string crlf = nanoMerges;
    // The insertion moves the newline to at + 1, so the search resumes at at + 2; resuming any
    // earlier would find the same newline again and loop without end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    EXPECT_EQ(make(nanoVocab, crlf).encode("Hello world"), tokenizer.encode("Hello world"));
    // Without its comment line the first merge is "l l"; "# x" lines are comments too.
    EXPECT_EQ(make(nanoVocab, "l l\n#\u0120 w\n").encode(" well"), (std::vector<std::int64_t>{5, 6, 2, 10}));
}

// Content of the wrong shape raises ChatterboxError with the file's name, but broken JSON and
// absent files let the exceptions of the JSON and filesystem libraries through unchanged. Callers
// that catch one type miss the others.
TEST_F(ChatterboxNanoTokenizerTest, RefusesMalformedFilesNamingThem) {
    EXPECT_THAT([&] { make("[1, 2]"); }, malformedNanoAsset("vocab.json: not an object"));
    EXPECT_THAT([&] { make(R"({"a": "1"})"); }, malformedNanoAsset("vocab.json: non-integer id for 'a'"));
    EXPECT_THAT([&] { make(nanoVocab, nanoMerges, R"({"<x>": 1.5})"); },
                malformedNanoAsset("added_tokens.json: non-integer id for '<x>'"));
    EXPECT_THAT([&] { make(nanoVocab, nanoMerges, "[]"); }, malformedNanoAsset("added_tokens.json: not an object"));
    EXPECT_THAT([&] { make(nanoVocab, "a b\n\xff\xfe\n"); }, malformedNanoAsset("merges.txt: not UTF-8 text"));
    EXPECT_THROW(make("{"), nlohmann::json::parse_error);
    EXPECT_THROW(ChatterboxNanoTokenizer(dir_.path() / "none.json", dir_.path() / "none.txt", dir_.path() / "none2.json"),
                 std::filesystem::filesystem_error);
}

// The limit is exclusive: the highest id here is 50, so 51 passes and 50 fails. With 19 both "T"
// and "<tag>" are out of range, and the vocabulary entry is the one reported. Of two negative ids
// the message names 'a', although the file lists 'b' first.
TEST_F(ChatterboxNanoTokenizerTest, ValidateChecksVocabularyThenAddedTokens) {
    EXPECT_NO_THROW(make().validate(51));
    EXPECT_THAT([&] { make().validate(50); }, malformedNanoAsset("added-token id 50 for '<tag>' outside 0..<50"));
    EXPECT_THAT([&] { make().validate(19); }, malformedNanoAsset("vocab id 19 for 'T' outside 0..<19"));
    EXPECT_THAT([&] { make(R"({"b": -1, "a": -2})").validate(100); },
                malformedNanoAsset("vocab id -2 for 'a' outside 0..<100"));
}

TEST_F(ChatterboxNanoTokenizerTest, HostileVocabularyAndAddedTokenFilesAreRefused) {
    // Two error families are accepted because a damaged file may fail in the JSON parser or in the
    // tokenizer's own checks; another exception type fails the test.
    const auto accepted = testsupport::errorOf<ChatterboxError, nlohmann::json::exception>();
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(nanoVocab), [&](const std::string& contents) { make(contents).encode("Hello world"); },
        accepted);
    // The text contains "<tag>", so the entries of the altered file are used in encoding and not
    // just read.
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(R"({"<tag>": 50, "<b>": 51})"),
        [&](const std::string& contents) { make(nanoVocab, nanoMerges, contents).encode("Hello <tag> world"); },
        accepted);
}

}  // namespace
}  // namespace sonwright

/*
 * Checks how a vocabulary file becomes a tokenizer and how token ids become text. The fixture
 * writes JSON into a temporary folder and constructs a Tokenizer from the path. Readable
 * vocabularies are then checked through decode, piece, rawToken and the two maps, vocab by text
 * key and vocabulary by number. Unusable files have to throw a Tokenizer::Error that carries a
 * kind and the path.
 */
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

class TokenizerTest : public ::testing::Test {
protected:
    // Each call writes to the same name, vocab.json, so a test that needs two files side by side
    // has to call writeFile itself.
    Tokenizer load(const std::string& json) { return Tokenizer(directory_.writeFile("vocab.json", json)); }

    // Loading `file` fails with `kind`, naming the file in location() and what(), and with
    // `problem` in what().
    static auto failsToLoad(const std::filesystem::path& file, Tokenizer::Error::Kind kind, const std::string& problem) {
        return ThrowsKind<Tokenizer::Error>(kind, ErrorProperty(&Tokenizer::Error::location, file),
                                            WhatIs(HasSubstr(file.string())), WhatIs(HasSubstr(problem)));
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(TokenizerTest, DecodesPiecesIntoTrimmedText) {
    const Tokenizer tokenizer = load(R"({"0": "\u2581Hel", "1": "lo", "2": "\u2581world", "3": "\u2581", "4": " ",
        "5": "\t", "6": "\n", "7": "\u2581\u2581a", "8": "\u3000", "9": "<blank>"})");
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{0, 1, 2}, "Hello world"},
        {{0, 42, 1, -5, 2}, "Hello world"},  // ids without a piece vanish
        {{3, 4, 3, 5}, ""},
        {{5, 0, 1, 5}, "Hello"},              // tabs trimmed at both ends
        {{8, 0, 8}, "Hel"},                   // so are the other space separators
        {{0, 6}, "Hel\n"},                    // line breaks are not
        {{6, 0}, "\n Hel"},
        {{0, 7}, "Hel  a"},                   // inner runs stay
        {{9, 2}, "<blank> world"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(tokenizer.piece(1), "lo");
    // rawToken keeps the word marker that decode turns into a space.
    EXPECT_EQ(tokenizer.rawToken(0), "\u2581Hel");
    EXPECT_FALSE(tokenizer.piece(42).has_value());
}

TEST_F(TokenizerTest, KeysThatAreNoTokenIdStayOutOfTheVocabulary) {
    // A key counts as an id if the whole key is a signed decimal number that fits 64 bits. So "+7"
    // is 7, while " 4", "5a", "-" and 9223372036854775808, one past the largest value, are no ids.
    const Tokenizer tokenizer = load(R"({"<pad>": "p", "+7": "seven", "-3": "minus", "1026": "x", " 4": "a",
        "": "e", "5a": "b", "9223372036854775807": "max", "9223372036854775808": "over", "-": "dash"})");
    // The text-keyed map keeps all ten entries, including the six that the numeric map leaves out.
    EXPECT_EQ(tokenizer.vocab().size(), 10u);
    EXPECT_EQ(tokenizer.vocab().at("<pad>"), "p");
    EXPECT_EQ(tokenizer.vocabulary(), (std::unordered_map<std::int64_t, std::string>{
                                          {7, "seven"}, {-3, "minus"}, {1026, "x"}, {9223372036854775807, "max"}}));
}

TEST_F(TokenizerTest, UnusableFilesFailNamingTheFileAndTheProblem) {
    struct Case {
        const char* name;
        std::string json;
        Tokenizer::Error::Kind kind;
        std::string problem;
    };
    const std::vector<Case> cases{
        {"array", R"(["a", "b"])", Tokenizer::Error::Kind::unexpectedFormat, "its top level is array"},
        {"number value", R"({"0": "a", "1": 5})", Tokenizer::Error::Kind::unexpectedFormat,
         "the value of \"1\" is number, not a string"},
        {"null value", R"({"x": null})", Tokenizer::Error::Kind::unexpectedFormat, "the value of \"x\" is null"},
        {"not JSON", "{\"0\": ", Tokenizer::Error::Kind::invalidJson, "is not valid JSON"},
        {"empty file", "", Tokenizer::Error::Kind::invalidJson, "is not valid JSON"},
    };
    // The path is captured by value and the constructor runs when the matcher calls the inner
    // lambda, so the exception is thrown where it can be examined.
    const auto loading = [](const std::filesystem::path& file) { return [file] { Tokenizer tokenizer(file); }; };
    for (const auto& c : cases) {
        const auto file = directory_.writeFile(std::string(c.name) + ".json", c.json);
        EXPECT_THAT(loading(file), failsToLoad(file, c.kind, c.problem)) << c.name;
    }
    const auto missing = directory_ / "missing.json";
    // Here the full message is compared, not a part of it, so a change of wording shows up.
    EXPECT_THAT(loading(missing),
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::fileNotReadable, ErrorProperty(&Tokenizer::Error::location, missing),
                                             WhatIs("Cannot read the vocabulary file " + missing.string() + ": no such file")));
    // A folder exists but cannot be read as a file. It shares the kind of an absent path, and the
    // message tells the two apart.
    EXPECT_THAT(loading(directory_.path()),
                failsToLoad(directory_.path(), Tokenizer::Error::Kind::fileNotReadable, "it is a folder"));
}

TEST_F(TokenizerTest, HostileFilesAreRefusedOrReadToABoundedVocabulary) {
    // The valid document has four entries, so content that still loads may not produce more than
    // four ids. Content that does not load has to fail with Tokenizer::Error.
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(R"({"0": "\u2581Hel", "1": "lo", "2": "\u2581world", "3": "<unk>"})"),
        [&](const std::string& contents) { EXPECT_LE(load(contents).vocabulary().size(), 4U); },
        testsupport::errorOf<Tokenizer::Error>());
}

}  // namespace
}  // namespace sonwright

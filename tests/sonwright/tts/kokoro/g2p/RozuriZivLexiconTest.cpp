// The Kokoro lexicon cache files: their three tables as written, and files that break the
// format failing whole with the file and the key named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright::rozuriziv_lexicon_test {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;

// GoogleTest builds a new fixture for each test, so every test has its own folder, which lives
// until that test ends.
struct RozuriZivLexiconTest : testing::Test {
    testsupport::TemporaryDirectory folder;

    // Returns the path so that a call can be nested inside load. The name is fixed, so each call
    // replaces the previous text, and the error messages checked below quote it.
    std::filesystem::path write(const std::string& text) {
        const auto file = folder.path() / "fr_lexicon_cache.json";
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

TEST_F(RozuriZivLexiconTest, TablesHoldTheEntriesAsWritten) {
    // The pieces of an entry are joined without a separator, so "ɔ" and "m" become "ɔm". An empty
    // array keeps its word with an empty string, the capital in "Paris" survives in the lower
    // table, the repeated "héros" collapses in the set, and the unknown "version" key is ignored.
    const auto lexicon = RozuriZivLexicon::load(write(R"({
        "lower": {"homme": ["ɔ", "m"], "rien": [], "Paris": ["paʁi"]},
        "caseSensitive": {"US": ["ju", "ɛs"]},
        "hAspire": ["héros", "haricot", "héros"],
        "version": 3
    })"));
    EXPECT_EQ(lexicon.lower, (std::map<std::string, std::string>{{"homme", "ɔm"}, {"rien", ""}, {"Paris", "paʁi"}}));
    EXPECT_EQ(lexicon.caseSensitive, (std::map<std::string, std::string>{{"US", "juɛs"}}));
    EXPECT_EQ(lexicon.hAspireWords, (std::set<std::string>{"haricot", "héros"}));

    // Only "lower" is required; the other two tables may be absent or null, and both spellings
    // give an empty table.
    EXPECT_EQ(RozuriZivLexicon::load(write(R"({"lower": {}})")), RozuriZivLexicon::empty());
    EXPECT_EQ(RozuriZivLexicon::load(write(R"({"lower": {}, "caseSensitive": null, "hAspire": null})")),
              RozuriZivLexicon::empty());
}

TEST_F(RozuriZivLexiconTest, AFileThatBreaksTheFormatFailsWhole) {
    // In the first case "homme" is well formed, but the bad "ami" beside it still makes the whole
    // load throw. A null "lower" is treated as a missing one, unlike null in the optional tables.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {R"({"lower": {"homme": ["ɔm"], "ami": "ami"}})", "\"lower\" entry \"ami\" is string, expected an array"},
        {R"({"lower": {"homme": [1]}})", "\"lower\" entry \"homme\" holds number, expected strings"},
        {R"({"caseSensitive": {}})", "\"lower\" is missing"},
        {R"({"lower": null})", "\"lower\" is missing"},
        {R"({"lower": {}, "caseSensitive": {"A": "a"}})", "\"caseSensitive\" entry \"A\" is string"},
        {R"({"lower": {}, "hAspire": "héros"})", "\"hAspire\" is string"},
        {R"([1, 2])", "the top level is array"},
        {R"({"lower": {)", "not valid JSON"},
    };
    for (const auto& c : cases) {
        // Adds the case's JSON to any failure message, since all cases share the same assertion.
        SCOPED_TRACE(c.text);
        const auto file = write(c.text);
        // The message has to begin with the bare file name, without its folder, and then contain
        // the reason; some reasons are listed only in part, hence the substring match.
        EXPECT_THAT([&] { RozuriZivLexicon::load(file); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                               WhatIs(testing::AllOf(
                                                   testing::StartsWith("RozuriZiv input processing failed: Failed to "
                                                                       "load lexicon cache fr_lexicon_cache.json: "),
                                                   testing::HasSubstr(c.why)))));
    }
    // This name was never written. An unreadable file has the same error kind as a malformed one,
    // so only the text tells them apart.
    EXPECT_THAT([&] { RozuriZivLexicon::load(folder.path() / "es_lexicon_cache.json"); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs(testing::HasSubstr("es_lexicon_cache.json: the file cannot be read"))));
}

TEST_F(RozuriZivLexiconTest, HostileFilesAreRefused) {
    // The seed fills all three tables, so alterations have something to hit in each.
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(R"({"lower": {"bonjour": ["b", "ɔ̃"]}, "caseSensitive": {"Paris": ["p"]}, "hAspire": ["haricot"]})"),
        [&](const std::string& contents) {
            const auto lexicon = RozuriZivLexicon::load(write(contents));
            // Applies only when the load returns, and covers two tables together; the hAspire set
            // is not counted.
            EXPECT_LE(lexicon.lower.size() + lexicon.caseSensitive.size(), 100'002U);
        },
        testsupport::errorOf<RozuriZivError>());
}

}  // namespace
}  // namespace sonwright::rozuriziv_lexicon_test

/*
 * Checks how token timings are merged into words and how a word is written as JSON. A table pairs
 * token lists with the expected words, and one loop runs buildWordTimings over it. A word takes
 * its start from its first contributing token and its end from its last.
 */
#include "sonwright/asr/parakeet/WordTiming.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using sonwright::buildWordTimings;
using sonwright::TokenTiming;
using sonwright::WordTiming;

namespace {

// Id 0 and confidence 1 are fillers; the expected words depend on text and times alone.
TokenTiming token(std::string text, double start, double end) { return {std::move(text), 0, start, end, 1.0f}; }

}  // namespace

TEST(WordTiming, GroupsTokensIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // A leading marker or space starts a new word. Skipped tokens such as "<blank>" do not end
    // one, so "▁a", "<blank>", "b" gives "ab" from 0 to 3. A bare marker does end the word but
    // lends it no time: the following "b" starts at 2, not 1.
    const Case cases[] = {
        {"empty", {}, {}},
        {"only skipped tokens", {token("<blank>", 0, 1), token("<pad>", 1, 2), token("", 2, 3)}, {}},
        {"marker words",
         {token("\u2581he", 0.00, 0.08), token("llo", 0.08, 0.16), token("\u2581world", 0.24, 0.40)},
         {{"hello", 0.00, 0.16}, {"world", 0.24, 0.40}}},
        {"space-prefixed tokens", {token(" the", 0, 1), token(" cat", 1, 2)}, {{"the", 0, 1}, {"cat", 1, 2}}},
        {"unmarked first token", {token("ok", 0, 1), token("\u2581go", 1, 2)}, {{"ok", 0, 1}, {"go", 1, 2}}},
        {"bare marker then unmarked token",
         {token("\u2581a", 0, 1), token("\u2581", 1, 2), token("b", 2, 3)},
         {{"a", 0, 1}, {"b", 2, 3}}},
        {"blank inside a word", {token("\u2581a", 0, 1), token("<blank>", 1, 2), token("b", 2, 3)}, {{"ab", 0, 3}}},
        {"bare marker then marked token", {token("\u2581", 0, 1), token("\u2581x", 1, 2)}, {{"x", 1, 2}}},
        {"one leading character removed", {token("  x", 0, 1)}, {{"x", 0, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(WordTiming, JsonRoundTrip) {
    const WordTiming word{"hello", 0.5, 1.25};
    const nlohmann::ordered_json json = word;
    EXPECT_EQ(json.dump(), R"({"word":"hello","startTime":0.5,"endTime":1.25})");
    EXPECT_EQ(json.get<WordTiming>(), word);
    EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"word":"a"})").get<WordTiming>(), nlohmann::json::exception);
}

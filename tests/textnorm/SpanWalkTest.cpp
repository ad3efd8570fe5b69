#include "textnorm/SpanWalk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(SpanWalk, TheLongestCountingRewriteWins) {
    std::vector<std::string> offered;
    const auto rewrite = [&](std::string_view span, std::size_t words) -> std::optional<std::string> {
        offered.push_back(std::string(span) + "/" + std::to_string(words));
        if (span == "a b c") return std::string("a b c");  // its own span: does not count
        if (span == "a b") return std::string(" \t ");     // only whitespace: does not count
        if (span == "a") return std::string(" A ");        // counts, joined untrimmed
        if (span == "c") return std::string("C");
        return std::nullopt;
    };
    EXPECT_EQ(textnorm::rewriteLongestSpans("a b  c", 3, rewrite), " A  b C");
    EXPECT_EQ(offered, (std::vector<std::string>{"a b c/3", "a b/2", "a/1", "b c/2", "b/1", "c/1"}));
}

TEST(SpanWalk, WordsAreCountedAcrossTokensOfOneWord) {
    std::vector<std::size_t> counts;
    const auto rewrite = [&](std::string_view, std::size_t words) -> std::optional<std::string> {
        counts.push_back(words);
        return std::nullopt;
    };
    // "(a)," is four tokens of one word.
    EXPECT_EQ(textnorm::rewriteLongestSpans("(a), b", 16, rewrite), "(a), b");
    EXPECT_EQ(counts.front(), 2U);
    EXPECT_EQ(textnorm::rewriteLongestSpans("", 16, rewrite), "");
}

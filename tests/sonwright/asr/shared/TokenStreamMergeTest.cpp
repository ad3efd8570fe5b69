#include "sonwright/asr/shared/TokenStreamMerge.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonwright {
namespace {

using Tokens = std::vector<std::int64_t>;

Tokens merge(const Tokens& prefix, const Tokens& suffix, std::size_t windowTokens = 32, std::size_t minMatch = 4) {
    return TokenStreamMerge::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

TEST(TokenStreamMerge, KeepsTheOverlapOnceWhenItIsLongEnough) {
    struct Case {
        const char* name;
        Tokens prefix;
        Tokens suffix;
        Tokens expected;
    };
    const std::vector<Case> cases = {
        {"run of four", {1, 2, 5, 6, 7, 8, 9}, {5, 6, 7, 8, 10, 11}, {1, 2, 5, 6, 7, 8, 9, 10, 11}},
        {"run of three keeps both", {1, 2, 6, 7, 8}, {6, 7, 8, 10}, {1, 2, 6, 7, 8, 6, 7, 8, 10}},
        {"suffix inside the prefix", {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}},
        {"empty prefix", {}, {4, 5}, {4, 5}},
        {"empty suffix", {4, 5}, {}, {4, 5}},
        {"nothing shared", {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge(c.prefix, c.suffix), c.expected) << c.name;
}

TEST(TokenStreamMerge, TheFirstOfEquallyLongRunsWinsAndOnlyTheWindowsAreCompared) {
    // Two runs of four in the head: 1 2 3 4 (ends at 4) and 5 6 7 8 (ends at 9); the tail
    // meets 5 6 7 8 first, so the suffix is cut after it.
    EXPECT_EQ(merge({5, 6, 7, 8, 0, 1, 2, 3, 4}, {1, 2, 3, 4, 9, 5, 6, 7, 8, 20}),
              (Tokens{5, 6, 7, 8, 0, 1, 2, 3, 4, 20}));
    // A run outside the last/first `windowTokens` tokens does not count.
    EXPECT_EQ(merge({1, 2, 3, 4, 9, 9}, {1, 2, 3, 4}, 2), (Tokens{1, 2, 3, 4, 9, 9, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace sonwright

/*
 * Checks how one token is picked from parallel lists of candidate ids and logits when its text
 * must fit a preferred script. Each test passes both lists and the shared vocabulary to
 * `filterTopK`, which gives back nothing or a token id with a probability. The script limits which
 * candidates may win, yet the probability is still a share of all the paired candidates, rejected
 * ones included.
 */
#include "sonwright/shared/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using sonwright::Script;
using sonwright::TokenLanguageFilter;
using Choice = TokenLanguageFilter::Choice;

namespace {

// Ids 98 and 99 must stay out of this map, since the table below uses them as unknown tokens. Id
// 10 mixes Cyrillic U+0436 with a Latin e.
const std::unordered_map<int, std::string> vocabulary{
    {1, "\u2581hej"}, {2, "\u2581\u043F\u0440\u0438"}, {3, "\u2581"}, {4, "123"}, {5, "?!"},
    {6, "\u2581\u03BA\u03B1\u03BB\u03AC"}, {7, "\u2581r\u00E4k"}, {8, "a\u0301"}, {9, "tab\t"},
    {10, "\u2581\u0436e"}, {11, "bad\xFF"}, {12, "\u2581\u2581"},
};

// Recomputes the expected probability without the filter. Subtracting 3, the table's largest
// logit, keeps the exponents at or below zero and cancels in the division.
float softmax(const std::vector<float>& logits, std::size_t index) {
    double sum = 0;
    for (float logit : logits) sum += std::exp(double(logit) - 3.0);
    return float(std::exp(double(logits[index]) - 3.0) / sum);
}

}  // namespace

TEST(TokenLanguageFilter, PicksTheBestCandidateInThePreferredScript) {
    // Logits fall from left to right, so the winner is the first candidate whose text passes. In
    // the first row token 2 is Cyrillic, so token 1 wins at index 1 with e^2 / (e^3 + e^2 + e^1 +
    // e^0.5), about 0.232.
    const std::vector<float> logits{3.0f, 2.0f, 1.0f, 0.5f};
    struct Case { const char* name; std::vector<int> ids; Script script; std::optional<int> chosen; int index; };
    const Case cases[] = {
        {"a Cyrillic winner is skipped for latin", {2, 1, 7, 4}, Script::latin, 1, 1},
        {"mixed Cyrillic and Latin is skipped for both", {10, 5, 1, 2}, Script::cyrillic, 5, 1},
        {"ASCII letters are skipped for cyrillic", {1, 7, 4, 2}, Script::cyrillic, 4, 2},
        {"digits and punctuation pass greek", {1, 5, 6, 4}, Script::greek, 5, 1},
        {"Greek with a tonos passes greek", {2, 1, 6, 3}, Script::greek, 6, 2},
        {"a bare word-start mark is kept", {1, 3, 2, 4}, Script::cyrillic, 3, 1},
        {"marks only are kept", {12, 1, 2, 4}, Script::greek, 12, 0},
        {"ids missing from the vocabulary are skipped", {99, 98, 1, 2}, Script::latin, 1, 2},
        {"combining marks pass latin", {8, 2, 6, 1}, Script::latin, 8, 0},
        {"control characters pass no script", {9, 11, 2, 6}, Script::latin, std::nullopt, 0},
        {"nothing kept gives nothing", {99, 2, 6, 10}, Script::latin, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto choice = TokenLanguageFilter::filterTopK(c.ids, logits, vocabulary, c.script);
        if (!c.chosen) {
            EXPECT_EQ(choice, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(choice) << c.name;
        EXPECT_EQ(choice->tokenId, *c.chosen) << c.name;
        EXPECT_FLOAT_EQ(choice->probability, softmax(logits, std::size_t(c.index))) << c.name;
    }
}

TEST(TokenLanguageFilter, ProbabilityIsASoftmaxOverAllCandidates) {
    const auto choice = TokenLanguageFilter::filterTopK(std::vector<int>{1, 7}, std::vector<float>{2.0f, 1.0f},
                                                       vocabulary, Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 1);
    EXPECT_NEAR(choice->probability, 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(choice->probability, 0.731f, 1e-3);
}

// Token 2 has the highest logit but is Cyrillic. Tokens 7 and 1 then tie at 1, and the one listed
// first stays.
TEST(TokenLanguageFilter, EqualLogitsKeepTheEarlierCandidate) {
    const auto choice = TokenLanguageFilter::filterTopK(std::vector<int>{2, 7, 1}, std::vector<float>{5, 1, 1},
                                                       vocabulary, Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 7);
}

TEST(TokenLanguageFilter, OnlyTheFirstNPairsAreLookedAt) {
    // The longer array's extra entries would win if they were read.
    auto choice = TokenLanguageFilter::filterTopK(std::vector<int>{7, 1, 4}, std::vector<float>{1, 0}, vocabulary,
                                                  Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 7);
    EXPECT_NEAR(choice->probability, 1.0 / (1.0 + std::exp(-1.0)), 1e-6);

    // The 9 has no id to go with it, and the one complete pair is Cyrillic, so nothing is left.
    choice = TokenLanguageFilter::filterTopK(std::vector<int>{2}, std::vector<float>{0, 9}, vocabulary, Script::latin);
    EXPECT_EQ(choice, std::nullopt);
    EXPECT_EQ(TokenLanguageFilter::filterTopK({}, std::vector<float>{1}, vocabulary, Script::latin), std::nullopt);
}

// Token 2 is Cyrillic, so token 1 wins in each row whatever its logit. The probability must be
// exactly 0 and not NaN, which a plain softmax gives for two logits of minus infinity (0 / 0).
TEST(TokenLanguageFilter, NonFiniteLogitsGiveProbabilityZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::vector<float>> cases{{1, inf}, {-inf, -inf}, {1, nan}};
    for (const auto& logits : cases) {
        const auto choice = TokenLanguageFilter::filterTopK(std::vector<int>{1, 2}, logits, vocabulary, Script::latin);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->tokenId, 1);
        EXPECT_EQ(choice->probability, 0.0f);
    }
}

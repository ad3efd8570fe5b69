/*
 * Pins how overlapping token sequences are matched, using plain integers and an equality callback.
 * Two helpers wrap the suffix-prefix and bounded substring searches; the subsequence search is
 * called directly. A match reads as start in the first sequence, start in the second, and length,
 * and the tests fix which match wins when several are possible.
 */
#include "sonwright/asr/parakeet/dedup/SequenceMatcher.hpp"

#include <gtest/gtest.h>

using sonwright::SequenceMatch;
using sonwright::SequenceMatcher;
using Ids = std::vector<int>;

namespace {

const auto equal = [](int a, int b) { return a == b; };

std::optional<SequenceMatch> suffixPrefix(const Ids& previous, const Ids& current, std::int64_t maxOverlap) {
    return SequenceMatcher::findSuffixPrefixMatch(std::span<const int>(previous), std::span<const int>(current),
                                                  maxOverlap, equal);
}

std::optional<SequenceMatch> bounded(const Ids& previous, const Ids& current, std::int64_t boundary) {
    return SequenceMatcher::findBoundedSubstringMatch(std::span<const int>(previous), std::span<const int>(current), 15,
                                                      boundary, equal);
}

}  // namespace

TEST(SequenceMatcher, SuffixPrefixFindsTheLongestOverlapOfAtLeastTwo) {
    EXPECT_EQ(suffixPrefix({1, 2, 3}, {2, 3, 4}, 3), (SequenceMatch{1, 0, 2}));
    // The overlap of 2 exists, but a limit of 1 lies below the minimum length of two, so nothing
    // can be returned.
    EXPECT_EQ(suffixPrefix({1, 2, 3}, {2, 3, 4}, 1), std::nullopt);
    EXPECT_EQ(suffixPrefix({1, 2, 3}, {3, 4}, 5), std::nullopt);  // one shared token is no overlap
    EXPECT_EQ(suffixPrefix({5, 6, 7, 8}, {6, 7, 8, 9}, 12), (SequenceMatch{1, 0, 3}));
}

TEST(SequenceMatcher, BoundedSearchHonoursTheStartBound) {
    EXPECT_EQ(bounded({1, 2, 3, 4}, {9, 3, 4}, 20), (SequenceMatch{2, 1, 2}));
    // The only match starts at index 2 of previous and index 1 of current, and a bound of 1 shuts
    // it out.
    EXPECT_EQ(bounded({1, 2, 3, 4}, {9, 3, 4}, 1), std::nullopt);
    // One token in previous cannot form a run of two, even though it occurs twice in current.
    EXPECT_EQ(bounded({1}, {1, 1}, 20), std::nullopt);
}

TEST(SequenceMatcher, BoundedSearchPrefersLongestThenEarliest) {
    // [1,2] appears at previous 0 and 3; the longer [3,1,2] wins over both.
    EXPECT_EQ(bounded({1, 2, 3, 1, 2}, {7, 3, 1, 2}, 20), (SequenceMatch{2, 1, 3}));
    // Both runs have length 2, so the one starting at 0 in previous beats the one at 3.
    EXPECT_EQ(bounded({1, 2, 0, 1, 2}, {7, 1, 2}, 20), (SequenceMatch{0, 1, 2}));
}

TEST(SequenceMatcher, LongestCommonSubsequenceListsPairsInOrder) {
    const Ids left{1, 2, 3};
    const Ids right{2, 3};
    const auto matches = SequenceMatcher::findLongestCommonSubsequence(std::span<const int>(left),
                                                                       std::span<const int>(right), equal);
    // Neighbouring pairs are not merged: the run 2, 3 comes back as two matches of length 1.
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
}

TEST(SequenceMatcher, LongestCommonSubsequenceBacktrackStepsBackInRightOnTies) {
    // left [1,2], right [2,1]: both table neighbours of (2,2) hold 1; stepping back in right
    // keeps left[1]=2 ~ right[0]=2.
    const Ids left{1, 2};
    const Ids right{2, 1};
    const auto matches = SequenceMatcher::findLongestCommonSubsequence(std::span<const int>(left),
                                                                       std::span<const int>(right), equal);
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{1, 0, 1}}));
}

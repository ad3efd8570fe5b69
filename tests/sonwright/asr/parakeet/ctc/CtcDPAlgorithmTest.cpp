#include "sonwright/asr/parakeet/ctc/CtcDPAlgorithm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sonwright::CtcDPAlgorithm;
using Detection = CtcDPAlgorithm::Detection;
using Rows = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr std::int64_t blank = 5;
constexpr float noPathScore = -std::numeric_limits<float>::infinity();

// A frame over six ids (blank 5) where `id` has probability p and the rest share what is left.
std::vector<float> frame(std::int64_t id, float p = 0.9F) {
    std::vector<float> row(6, std::log((1.0F - p) / 5.0F));
    row[static_cast<std::size_t>(id)] = std::log(p);
    return row;
}

}  // namespace

TEST(CtcDPAlgorithm, FindsAKeywordBetweenOtherFrames) {
    const Rows rows{frame(blank), frame(1), frame(blank), frame(2), frame(3), frame(blank), frame(4)};
    const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(rows, {2, 3}, -1.0F, true, blank);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_NEAR(found[0].score, std::log(0.9F), 1e-5F);  // one frame per token, averaged per token
    EXPECT_EQ(found[0].startFrame, 3);
    EXPECT_EQ(found[0].endFrame, 5);
    // A minimum above the average per token rejects it.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(rows, {2, 3}, -0.05F, true, blank).empty());
}

TEST(CtcDPAlgorithm, TablesHoldStartAndEndOfTheBestPath) {
    const Rows rows{frame(blank), frame(2), frame(2), frame(blank)};
    const auto tables = CtcDPAlgorithm::fillDPTable(rows, {2}, blank);
    ASSERT_EQ(tables.dp.size(), 5U * 2U);
    for (std::int64_t t = 0; t <= 4; ++t) EXPECT_EQ(tables.dpAt(t, 0), 0.0F);
    EXPECT_EQ(tables.dpAt(0, 1), CtcDPAlgorithm::unreachable);
    // After frame 2 the path started fresh at frame 1 (entering from the free leading blank).
    EXPECT_EQ(tables.backtrackAt(2, 1), 1);
    EXPECT_EQ(tables.lastMatchAt(2, 1), 2);
    // A fresh start is free, so the best path ending on the trailing blank starts at frame 2;
    // its last frame on the keyword is frame 2.
    EXPECT_EQ(tables.backtrackAt(4, 1), 2);
    EXPECT_EQ(tables.lastMatchAt(4, 1), 3);
}

TEST(CtcDPAlgorithm, KeywordLongerThanTheFramesGivesNothing) {
    const Rows rows{frame(1), frame(2)};
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(rows, {1, 2, 3}, -100.0F, true, blank).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(rows, {}, -100.0F, true, blank).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, {1}, -100.0F, true, blank).empty());
    EXPECT_EQ(CtcDPAlgorithm::constrainedSearch(rows, {1, 2, 3}, 0, 2, blank), (Detection{noPathScore, 0, 0}));
    EXPECT_EQ(CtcDPAlgorithm::constrainedSearch(rows, {1}, 1, 1, blank), (Detection{noPathScore, 1, 1}));
    EXPECT_EQ(CtcDPAlgorithm::constrainedSearch(rows, {}, -4, 2, blank), (Detection{noPathScore, 0, 0}));
}

TEST(CtcDPAlgorithm, WildcardOnlyKeywordEndsAtTheLastFrame) {
    const Rows rows{frame(1), frame(2), frame(3)};
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1, 4, -1}), 1);
    const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(rows, {-1}, -1.0F, false, blank);
    EXPECT_EQ(found, (std::vector<Detection>{{0.0F, 0, 3}}));
}

TEST(CtcDPAlgorithm, RepeatedTokenNeedsABlankFrameBetween) {
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(Rows{frame(2), frame(2)}, {2, 2}, -15.0F, true, blank).empty());
    const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(Rows{frame(2), frame(blank), frame(2)}, {2, 2}, -15.0F, true, blank);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].startFrame, 0);
    EXPECT_EQ(found[0].endFrame, 3);
}

TEST(CtcDPAlgorithm, DisjointMatchesStayApart) {
    const Rows rows{frame(2, 0.6F), frame(blank), frame(blank), frame(2)};
    const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(rows, {2}, -15.0F, true, blank);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0], (Detection{std::log(0.6F), 0, 1}));
    EXPECT_EQ(found[1], (Detection{std::log(0.9F), 3, 4}));

    // On a plateau only the last frame is a strict maximum.
    const Rows flat{std::vector<float>(6, 0.0F), std::vector<float>(6, 0.0F)};
    const auto plateau = CtcDPAlgorithm::ctcWordSpotMultiple(flat, {2}, -1.0F, true, blank);
    EXPECT_EQ(plateau, (std::vector<Detection>{{0.0F, 0, 2}}));
}

TEST(CtcDPAlgorithm, IdsOutsideARowNeverMatchAndABlankOutsideCostsNothing) {
    const Rows rows{frame(1), frame(2)};
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(rows, {9}, -1e30F, true, blank).empty());
    // Blank id 40 lies outside the rows: staying on a blank is free.
    const Rows spaced{frame(1), frame(4), frame(4), frame(2)};
    const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(spaced, {1, 2}, -1.0F, true, 40);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_NEAR(found[0].score, std::log(0.9F), 1e-5F);
}

TEST(CtcDPAlgorithm, FrameWindowSearchReportsFramesOfTheWholeInput) {
    const Rows rows{frame(2), frame(blank), frame(blank), frame(3), frame(4), frame(blank)};
    const auto inside = CtcDPAlgorithm::constrainedSearch(rows, {3, 4}, 2, 99, blank);
    EXPECT_NEAR(inside.score, std::log(0.9F), 1e-5F);
    EXPECT_EQ(inside.startFrame, 3);
    EXPECT_EQ(inside.endFrame, 5);
    // Outside the window the keyword only scores as mismatched frames.
    const auto outside = CtcDPAlgorithm::constrainedSearch(rows, {3, 4}, 0, 3, blank);
    EXPECT_LT(outside.score, -3.0F);
}

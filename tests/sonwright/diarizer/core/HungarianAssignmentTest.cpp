/*
 * Checks a solver that pairs rows with columns at the least total integer cost, and a variant that
 * picks the highest total of floating-point scores. An assignment is indexed by row and holds that
 * row's column, or -1 for a row left without one. Small random matrices are compared with an
 * exhaustive search, larger ones with totals stored in a fixture. Where several assignments can
 * share the best total, those two tests compare totals, while the hand-written cases pin down
 * exactly which assignment comes back.
 */
#include "sonwright/diarizer/core/HungarianAssignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "sonwright/shared/DiarizerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Assignment = std::vector<std::int64_t>;
using testsupport::ThrowsKind;
const double nan = std::numeric_limits<double>::quiet_NaN();

// Costs are stored row by row, so row i's cost in column c sits at i * n + c. The assignment must
// hold a column from 0 to n - 1 in each of its n entries, since nothing here checks the index.
std::int64_t totalOf(const std::vector<std::int64_t>& costs, std::int64_t n, const Assignment& assignment) {
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) total += costs[static_cast<std::size_t>(i * n + assignment[static_cast<std::size_t>(i)])];
    return total;
}

std::int64_t bruteForceMinimum(const std::vector<std::int64_t>& costs, std::int64_t n) {
    Assignment permutation(static_cast<std::size_t>(n));
    // The search has to start from ascending order: next_permutation returns false on wrapping
    // round to it, so any other start would skip permutations. With n = 7 it tries 5040.
    std::iota(permutation.begin(), permutation.end(), 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    do {
        best = std::min(best, totalOf(costs, n, permutation));
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return best;
}

TEST(HungarianAssignment, SolvesSmallSquaresWithTheirTieBreaks) {
    EXPECT_TRUE(HungarianAssignment::solve({}, 0).empty());
    EXPECT_EQ(HungarianAssignment::solve(std::vector<std::int64_t>{-42}, 1), (Assignment{0}));
    // When every assignment costs the same, each row is expected to keep the column of its own
    // number.
    EXPECT_EQ(HungarianAssignment::solve(std::vector<std::int64_t>{0, 0, 0, 0}, 2), (Assignment{0, 1}));
    EXPECT_EQ(HungarianAssignment::solve(std::vector<std::int64_t>(9, 5), 3), (Assignment{0, 1, 2}));
    // Here the best total is unique: 1 + 2 + 2 = 5, while the diagonal costs 4 + 0 + 2 = 6.
    EXPECT_EQ(HungarianAssignment::solve(std::vector<std::int64_t>{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (Assignment{1, 0, 2}));
}

TEST(HungarianAssignment, MatchesBruteForceOnRandomMatrices) {
    std::mt19937_64 random(7);
    for (std::int64_t n = 1; n <= 7; ++n) {
        for (int trial = 0; trial < 30; ++trial) {
            // Every third trial draws from -5 to 5, which makes equal costs and tied optima
            // frequent; the others spread over -1000 to 1000.
            std::uniform_int_distribution<std::int64_t> value(trial % 3 == 0 ? -5 : -1000, trial % 3 == 0 ? 5 : 1000);
            std::vector<std::int64_t> costs(static_cast<std::size_t>(n * n));
            for (auto& cost : costs) cost = value(random);
            const auto assignment = HungarianAssignment::solve(costs, n);
            Assignment sorted = assignment;
            std::sort(sorted.begin(), sorted.end());
            Assignment identity(static_cast<std::size_t>(n));
            std::iota(identity.begin(), identity.end(), 0);
            // Sorted columns equal to 0..n-1 prove that each column is used exactly once. The
            // assertion ends the test on failure, so totalOf below never indexes with a bad
            // column.
            ASSERT_EQ(sorted, identity) << "n=" << n;
            ASSERT_EQ(totalOf(costs, n, assignment), bruteForceMinimum(costs, n)) << "n=" << n << " trial " << trial;
        }
    }
}

// Minimum totals of SciPy's linear_sum_assignment on random matrices of 8 to 75 rows
// (fixtures/linear_sum_assignment.json, written by tests/fastcluster/make_reference_fixtures.py).
TEST(HungarianAssignment, MatchesReferenceTotalsOnLargerMatrices) {
    std::ifstream file(DIARIZER_FIXTURES_DIR "/linear_sum_assignment.json");
    ASSERT_TRUE(file) << "fixture missing";
    const auto cases = nlohmann::json::parse(file);
    // An empty list would skip the loop and pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto n = c["n"].get<std::int64_t>();
        const auto costs = c["costs"].get<std::vector<std::int64_t>>();
        SCOPED_TRACE(n);
        EXPECT_EQ(totalOf(costs, n, HungarianAssignment::solve(costs, n)), c["total"].get<std::int64_t>());
    }
}

TEST(HungarianAssignment, MaximisesScoresOfRectangularMatrices) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> scores;
        Assignment expected;
    };
    // Unmatched rows give -1, as when three rows compete for one column and only 0.95 gets it. In
    // the case where NaN counts as one below the lowest, the lowest finite score is 0, so NaN
    // weighs -1 and the diagonal wins with -1 + 2 = 1 against 0 + 0. A much heavier penalty would
    // flip that result.
    const std::vector<Case> cases = {
        {"no rows", {}, {}},
        {"rows of no columns", {{}, {}}, {-1, -1}},
        {"the total beats the best entry", {{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {"more rows than columns", {{0.9}, {0.8}, {0.95}}, {-1, -1, 0}},
        {"equal scores: the first row", {{0.5}, {0.5}, {0.5}}, {0, -1, -1}},
        {"one row", {{0.2, 0.9, 0.3}}, {1}},
        {"NaN entries avoided", {{nan, 0.1}, {0.3, nan}}, {1, 0}},
        {"NaN counts as one below the lowest", {{nan, 0.0}, {0.0, 2.0}}, {0, 1}},
        {"all NaN", {{nan, nan}, {nan, nan}}, {0, 1}},
        {"infinities like NaN", {{std::numeric_limits<double>::infinity(), 0.1}, {0.3, -std::numeric_limits<double>::infinity()}}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.expected);
    }
}

TEST(HungarianAssignment, RefusesWhatItCannotSolveExactly) {
    using Kind = DiarizerError::Kind;
    EXPECT_THAT([] { HungarianAssignment::solve(std::vector<std::int64_t>{1, 2, 3}, 2); }, ThrowsKind<DiarizerError>(Kind::processingFailed));
    EXPECT_THAT([] { HungarianAssignment::solve({}, -1); }, ThrowsKind<DiarizerError>(Kind::processingFailed));
    // One past the largest magnitude accepted for n = 2. The no-throw check further down uses the
    // limit itself with both signs, so the bound is inclusive and symmetric.
    const std::int64_t tooLarge = HungarianAssignment::maxCostMagnitude(2) + 1;
    EXPECT_THAT([&] { HungarianAssignment::solve(std::vector<std::int64_t>{0, tooLarge, 0, 0}, 2); },
                ThrowsKind<DiarizerError>(Kind::processingFailed));
    EXPECT_NO_THROW(HungarianAssignment::solve(std::vector<std::int64_t>{0, tooLarge - 1, -(tooLarge - 1), 0}, 2));
    EXPECT_THAT([] { HungarianAssignment::maxScoreAssignment({{0.1, 0.2}, {0.3}}); }, ThrowsKind<DiarizerError>(Kind::processingFailed));
    // Both scores are finite, yet their spread is refused, whereas infinities are accepted and
    // treated like NaN.
    EXPECT_THAT([] { HungarianAssignment::maxScoreAssignment({{1e300, -1e300}}); }, ThrowsKind<DiarizerError>(Kind::processingFailed));
}

}  // namespace
}  // namespace sonwright

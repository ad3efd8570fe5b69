#pragma once
// Optimal one-to-one assignment: a minimum-cost perfect assignment on a square matrix of
// integer costs (Kuhn-Munkres in its shortest-augmenting-path form with row and column
// potentials, O(n³) time, all in 64-bit integers), and a maximum-score assignment of the rows
// of a rectangular matrix of real scores built on it.
//
//     auto columns = HungarianAssignment::solve(costs, 3);            // columns[row]
//     auto chosen = HungarianAssignment::maxScoreAssignment(scores);  // -1: no column
//
// Equal alternatives always resolve the same way: rows are inserted in order and the lowest
// column wins among equal reduced costs (an all-zero matrix gives row k column k).
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct HungarianAssignment {
    HungarianAssignment() = delete;

    // The bound of the solver's searches: 2^61 − 1.
    static constexpr std::int64_t sentinel = (INT64_MAX) / 4;

    // The largest cost magnitude a matrix of side n may hold, so that costs and potentials
    // stay far inside the 64-bit range: sentinel / (4 × (n + 1)).
    static std::int64_t maxCostMagnitude(std::int64_t n);

    // For each row of the n × n row-major matrix `costSquare` (entry i·n + j: the cost of
    // column j for row i), its column, every column used once, the sum of the chosen costs
    // the least possible; empty for n = 0. Throws DiarizerError processingFailed for a
    // negative n, fewer than n·n costs, or a cost beyond maxCostMagnitude(n).
    static std::vector<std::int64_t> solve(std::span<const std::int64_t> costSquare, std::int64_t n);

    // For each row of `scores` (rows × cols) the column it gets, or -1: no column goes to two
    // rows, the total score is the greatest possible (scores compared in millionths; a
    // non-finite score counts as one below the lowest finite score), and min(rows, cols) rows
    // get a column. Throws DiarizerError processingFailed for rows of unequal length, or
    // scores so far apart that their scaled differences exceed maxCostMagnitude.
    static std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

}  // namespace sonwright

/*
 * Pairs rows with columns one to one, either at the least total cost or at the highest total
 * score. The score version turns its table into non-negative integer costs, pads it to a square
 * and hands it to solve(), which works in integers so that comparisons are exact. Both respect the
 * limit from maxCostMagnitude(), which keeps costs small beside the sentinel that marks a column
 * as not reached yet.
 */
#include "sonwright/diarizer/core/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

// At this limit, n costs add up to less than a quarter of the sentinel. A negative side counts as
// 0, so the divisor is at least 4.
std::int64_t HungarianAssignment::maxCostMagnitude(std::int64_t n) { return sentinel / (4 * (std::max<std::int64_t>(n, 0) + 1)); }

std::vector<std::int64_t> HungarianAssignment::solve(std::span<const std::int64_t> costSquare, std::int64_t n) {
    if (n < 0) throw DiarizerError::processingFailed("Hungarian assignment of side " + std::to_string(n));
    if (n == 0) return {};
    // Compared by division, so that a side whose square overflows is refused too.
    const auto side = static_cast<std::size_t>(n);
    if (side > costSquare.size() / side || side * side > costSquare.size()) {
        throw DiarizerError::processingFailed("Hungarian assignment of side " + std::to_string(n) + " needs " +
                                              std::to_string(n) + "×" + std::to_string(n) + " costs, got " +
                                              std::to_string(costSquare.size()));
    }
    const std::int64_t bound = maxCostMagnitude(n);
    const auto count = static_cast<std::size_t>(n * n);
    // Checked up front because the search below adds and subtracts costs without overflow checks.
    for (std::size_t k = 0; k < count; ++k) {
        if (costSquare[k] > bound || costSquare[k] < -bound) {
            throw DiarizerError::processingFailed("Hungarian assignment cost " + std::to_string(costSquare[k]) +
                                                  " at row " + std::to_string(k / static_cast<std::size_t>(n)) +
                                                  " is beyond ±" + std::to_string(bound));
        }
    }

    // Rows and columns count from 1 here. p[j] is the row matched to column j, 0 if free; u and v
    // are row and column potentials, and way[j] is the column before j on the search path.
    const auto size = static_cast<std::size_t>(n) + 1;
    const auto cost = [&](std::size_t i, std::size_t j) { return costSquare[(i - 1) * static_cast<std::size_t>(n) + (j - 1)]; };
    std::vector<std::int64_t> u(size, 0), v(size, 0), minv(size, 0);
    std::vector<std::size_t> p(size, 0), way(size, 0);
    std::vector<char> used(size, 0);
    // Each pass places one more row; earlier rows stay matched but may change columns.
    for (std::size_t i = 1; i < size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), sentinel);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            std::int64_t delta = sentinel;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j < size; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // The strict comparison lets the lowest-numbered column win a tie, so equal inputs
                // give equal results.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Rows and columns already reached shift in opposite directions, so matched pairs keep
            // a reduced cost of 0 while column j1 drops to 0 and can be entered.
            for (std::size_t j = 0; j < size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back from the free column, handing each column the row of the one before it, until
        // row i leaves column 0.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(static_cast<std::size_t>(n), -1);
    for (std::size_t j = 1; j < size; ++j) {
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    }
    return assignment;
}

std::vector<std::int64_t> HungarianAssignment::maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t cols = scores.front().size();
    for (std::size_t r = 1; r < rows; ++r) {
        if (scores[r].size() != cols) {
            throw DiarizerError::processingFailed("Score row " + std::to_string(r) + " holds " +
                                                  std::to_string(scores[r].size()) + " values, the first row " +
                                                  std::to_string(cols));
        }
    }
    if (cols == 0) return std::vector<std::int64_t>(rows, -1);

    bool anyFinite = false;
    double maxScore = 0.0;
    double minScore = 0.0;
    for (const auto& row : scores) {
        for (double value : row) {
            if (!std::isfinite(value)) continue;
            maxScore = anyFinite ? std::max(maxScore, value) : value;
            minScore = anyFinite ? std::min(minScore, value) : value;
            anyFinite = true;
        }
    }
    if (!anyFinite) maxScore = 0.0;
    // One below the lowest finite score, so a non-finite entry ranks under every finite one but
    // can still be chosen.
    const double fill = anyFinite ? minScore - 1.0 : -1.0;

    const std::size_t size = std::max(rows, cols);
    const auto bound = static_cast<double>(maxCostMagnitude(static_cast<std::int64_t>(size)));
    // Padding stays at 0. Every full pairing uses the same number of padding cells, so they favour
    // none.
    std::vector<std::int64_t> costs(size * size, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double value = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
            // The best score costs 0; with a maximum of 0.9, a score of 0.4 costs 500000.
            const double scaled = std::round((maxScore - value) * 1'000'000.0);
            // Tested before the cast, which is undefined for a double outside the 64-bit range;
            // the negated form refuses NaN too.
            if (!(scaled <= bound)) {
                throw DiarizerError::processingFailed("Scores from " + NumberText::shortest(fill + 1.0) + " to " +
                                                      NumberText::shortest(maxScore) +
                                                      " lie too far apart for an exact assignment");
            }
            costs[r * size + c] = static_cast<std::int64_t>(scaled);
        }
    }
    const auto solved = solve(costs, static_cast<std::int64_t>(size));
    std::vector<std::int64_t> result(rows, -1);
    for (std::size_t r = 0; r < rows; ++r) {
        // A column at or past cols is padding, so that row keeps -1: with 3 rows and 2 columns,
        // one row stays unpaired.
        if (solved[r] < static_cast<std::int64_t>(cols)) result[r] = solved[r];
    }
    return result;
}

}  // namespace sonwright

#pragma once
// The pure formulas of QuorTts synthesis: the frame budget, the solver's time grid, the map
// from canvas frames to tokens and one flow-matching step. Stateless; any thread.
//
//     QuorTtsSolver::timeSteps(4, 0.5);        // 0, 1/7, 1/3, 3/5, 1
//     QuorTtsSolver::tokensIndex(3, 10);       // 0 0 0 1 1 1 2 2 2 3 (the last: the pad slot)

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright::QuorTtsSolver {

// P + ceil(P / Pt × Tt / speed) in double precision, for Pt ≥ 1 and speed > 0 with a result
// within range; generatedFrames gives the double to check first.
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed);
// ceil(P / Pt × Tt / speed) as a double, so that a caller can refuse it before it is made an
// integer (a tiny speed gives a huge or infinite value).
double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                       double speed);

// t_j = s·(j/n) / ((s − 1)·(j/n) + 1) for j = 0 … n.
std::vector<double> timeSteps(std::int64_t numSteps, double tShift);

// a = F / T frames per token: frame f goes to token f / a below a × T, to T (the pad slot)
// after. Throws QuorTtsError degenerateDuration(F, T) when a < 1 (T ≥ 1).
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// x1 = x + (1 − tCur)·v; the last step gives x1, the others (1 − tNext)·(x − tCur·v) + tNext·x1.
// `x` and `v` have equal lengths.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);

}  // namespace sonwright::QuorTtsSolver

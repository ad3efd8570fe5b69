/*
 * Does the arithmetic that sizes a synthesis, spaces its solver steps, assigns frames to tokens
 * and advances the state. The functions share no state, and the synthesizer calls them in that
 * order except for the last, whose formula it repeats inline in float.
 */
#include "sonwright/tts/quortts/QuorTtsSolver.hpp"

#include <cmath>

#include "sonwright/tts/quortts/QuorTtsError.hpp"

namespace sonwright::QuorTtsSolver {

double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                       double speed) {
    // Assumes the new text is spoken at the prompt's pace. 100 frames for 8 tokens is 12.5 each,
    // so 10 tokens at speed 2 need ceil(62.5) = 63 frames.
    return std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                     static_cast<double>(textTokenCount) / speed);
}

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed) {
    return promptFrames +
           static_cast<std::int64_t>(generatedFrames(promptFrames, promptTokenCount, textTokenCount, speed));
}

std::vector<double> timeSteps(std::int64_t numSteps, double tShift) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(numSteps + 1));
    for (std::int64_t j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / static_cast<double>(numSteps);
        // A shift below 1 makes the early steps shorter than the late ones. numSteps must be at
        // least 1, since 0 would divide zero by zero.
        times.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return times;
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    const std::int64_t perToken = featuresLength / tokensCount;
    if (perToken < 1) throw QuorTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<std::int64_t> index(static_cast<std::size_t>(featuresLength));
    for (std::int64_t f = 0; f < featuresLength; ++f) {
        // The result can equal tokensCount, so a table indexed with it needs tokensCount + 1 rows.
        index[static_cast<std::size_t>(f)] = f < perToken * tokensCount ? f / perToken : tokensCount;
    }
    return index;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast) {
    std::vector<double> next(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        // Algebraically this is x + (tNext - tCur)·v: with x = 1, v = 2, tCur = 0.25 and tNext =
        // 0.5, x1 is 2.5 and the result 0.5 × 0.5 + 0.5 × 2.5 = 1.5.
        next[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return next;
}

}  // namespace sonwright::QuorTtsSolver

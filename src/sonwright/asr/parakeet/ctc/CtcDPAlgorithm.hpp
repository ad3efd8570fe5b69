#pragma once
// Where in an utterance a keyword was said: the best CTC alignment of the keyword's token ids
// to a contiguous run of frames that may start and end anywhere, scored per token.
//
//     auto tables = CtcDPAlgorithm::fillDPTable(logProbs, {12, 40}, blankId);
//     auto found = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, {12, 40}, -15.0F, true, blankId);
//
// Rows are frames of natural-log probabilities indexed by token id; rows may differ in length
// (an id outside a row never matches, a blank outside a row costs nothing). The id -1 is a
// wildcard that matches any audio at no cost. Scores are the best path's log-probability
// divided by the number of non-wildcard tokens. Every result is fixed bit for bit by 32-bit
// float arithmetic in the order written here. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    using Rows = std::span<const std::vector<float>>;

    // The most negative finite float marks an unreachable cell; anything at or below half of it
    // counts as unreachable, so that sums of sentinels and real values never pass as paths.
    static constexpr float unreachable = -3.4028235e38F;
    static constexpr float reachabilityThreshold = -1.7014117e38F;

    // A match covering frames startFrame ..< endFrame.
    struct Detection {
        float score = 0.0F;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        bool operator==(const Detection&) const = default;
    };

    // (T + 1) x (n + 1) tables, row-major: row t is the state after t frames, column i the
    // state after the first i keyword tokens.
    struct Tables {
        std::int64_t frames = 0;  // T
        std::int64_t tokens = 0;  // n
        std::vector<float> dp;                  // best log-probability; column 0 is 0
        std::vector<std::int64_t> backtrack;    // first frame of the best path
        std::vector<std::int64_t> lastMatch;    // one past the last frame spent on a keyword symbol

        float dpAt(std::int64_t t, std::int64_t i) const { return dp[index(t, i)]; }
        std::int64_t backtrackAt(std::int64_t t, std::int64_t i) const { return backtrack[index(t, i)]; }
        std::int64_t lastMatchAt(std::int64_t t, std::int64_t i) const { return lastMatch[index(t, i)]; }
        std::size_t index(std::int64_t t, std::int64_t i) const { return static_cast<std::size_t>(t * (tokens + 1) + i); }
    };

    // Fills the tables over `logProbs` for `keywordTokens`. O(T x (2n + 1)) time and memory.
    static Tables fillDPTable(Rows logProbs, const std::vector<std::int64_t>& keywordTokens, std::int64_t blankId);

    // Every local maximum of the keyword's end score at or above `minScore` (or the global best
    // when there is no such maximum), in increasing end frame; with `mergeOverlap`, detections
    // whose frame ranges overlap or touch are folded into one. Empty for an empty keyword, no
    // frames, or fewer frames than tokens.
    static std::vector<Detection> ctcWordSpotMultiple(Rows logProbs, const std::vector<std::int64_t>& keywordTokens,
                                                      float minScore, bool mergeOverlap, std::int64_t blankId);

    // The best match whose frames lie in searchStartFrame ..< searchEndFrame, in the frame
    // coordinates of `logProbs`. (-inf, start, start) when the keyword is empty or the clamped
    // window holds fewer frames than tokens.
    static Detection constrainedSearch(Rows logProbs, const std::vector<std::int64_t>& keywordTokens,
                                       std::int64_t searchStartFrame, std::int64_t searchEndFrame, std::int64_t blankId);

    // The number of ids other than the wildcard.
    static std::int64_t nonWildcardCount(const std::vector<std::int64_t>& keywordTokens);
};

}  // namespace sonwright

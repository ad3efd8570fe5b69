/*
 * Finds keywords in per-frame log-probabilities with a best-path (Viterbi) pass over a lattice of
 * the keyword's symbols interleaved with blanks. fillDPTable does the whole alignment: it expands
 * the tokens, walks the lattice frame by frame, and folds each token state and the blank after it
 * into one table column. ctcWordSpotMultiple and constrainedSearch read just the last column, one
 * looking for peaks, the other for the best value inside a window. Every path carries its start
 * and last matched frame forward, so no backward trace is needed. Nothing is kept between calls.
 */
#include "sonwright/asr/parakeet/ctc/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <limits>

#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"

namespace sonwright {

namespace {

constexpr float neg = CtcDPAlgorithm::unreachable;
constexpr float half = CtcDPAlgorithm::reachabilityThreshold;

enum class SymbolKind : std::uint8_t { token, blank, wildcard };

// The id is read for token symbols only; blanks and wildcards carry 0 as filler, not as token 0.
struct ExpandedSymbol {
    SymbolKind kind = SymbolKind::blank;
    std::int64_t id = 0;
};

// blank, k1, blank, k2, ..., blank, kn, blank.
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<std::int64_t>& tokens) {
    // Token i, counted from 1, lands at index 2i - 1 and the blank after it at 2i; fillDPTable
    // depends on this layout. {12, 40} becomes blank, 12, blank, 40, blank.
    std::vector<ExpandedSymbol> sequence;
    sequence.reserve(2 * tokens.size() + 1);
    sequence.push_back({SymbolKind::blank, 0});
    for (const std::int64_t token : tokens) {
        if (token == ContextBiasingConstants::wildcardTokenId) {
            sequence.push_back({SymbolKind::wildcard, 0});
        } else {
            sequence.push_back({SymbolKind::token, token});
        }
        sequence.push_back({SymbolKind::blank, 0});
    }
    return sequence;
}

// Tells whether a path may jump from s - 2 to s, leaving out the blank between two symbols. Equal
// neighbouring tokens may not, because CTC would collapse them into one: {5, 5} needs at least
// three frames, {5, 6} only two. Two wildcards in a row also keep their blank, and a blank state
// never skips the symbol before it, so each keyword symbol takes at least one frame.
bool skipAllowed(const std::vector<ExpandedSymbol>& sequence, std::size_t s) {
    if (s < 2) return false;
    const ExpandedSymbol& current = sequence[s];
    const ExpandedSymbol& before = sequence[s - 2];
    if (current.kind == SymbolKind::token) {
        return before.kind == SymbolKind::wildcard || (before.kind == SymbolKind::token && before.id != current.id);
    }
    if (current.kind == SymbolKind::wildcard) return before.kind != SymbolKind::wildcard;
    return false;
}

float emission(const ExpandedSymbol& symbol, const std::vector<float>& row, std::int64_t blankId) {
    const auto length = static_cast<std::int64_t>(row.size());
    switch (symbol.kind) {
        case SymbolKind::token:
            return symbol.id >= 0 && symbol.id < length ? row[static_cast<std::size_t>(symbol.id)] : neg;
        case SymbolKind::blank:
            return blankId >= 0 && blankId < length ? row[static_cast<std::size_t>(blankId)] : 0.0F;
        case SymbolKind::wildcard:
            return 0.0F;
    }
    return neg;
}

// A keyword made only of wildcards divides by 1, which avoids a division by zero.
float normaliser(const std::vector<std::int64_t>& tokens) {
    const std::int64_t count = CtcDPAlgorithm::nonWildcardCount(tokens);
    return count == 0 ? 1.0F : static_cast<float>(count);
}

}  // namespace

std::int64_t CtcDPAlgorithm::nonWildcardCount(const std::vector<std::int64_t>& keywordTokens) {
    return static_cast<std::int64_t>(std::count_if(keywordTokens.begin(), keywordTokens.end(), [](std::int64_t id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(Rows logProbs, const std::vector<std::int64_t>& keywordTokens,
                                                   std::int64_t blankId) {
    Tables tables;
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const auto n = static_cast<std::int64_t>(keywordTokens.size());
    tables.frames = frames;
    tables.tokens = n;
    const auto cells = static_cast<std::size_t>((frames + 1) * (n + 1));
    tables.dp.assign(cells, neg);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    for (std::int64_t t = 0; t <= frames; ++t) tables.dp[tables.index(t, 0)] = 0.0F;
    if (n == 0) return tables;

    const std::vector<ExpandedSymbol> sequence = buildExpandedSequence(keywordTokens);
    const auto width = static_cast<std::int64_t>(sequence.size());
    const auto latticeCells = static_cast<std::size_t>((frames + 1) * width);
    std::vector<float> alpha(latticeCells, neg);
    std::vector<std::int64_t> start(latticeCells, 0);
    std::vector<std::int64_t> last(latticeCells, 0);
    const auto at = [width](std::int64_t t, std::int64_t s) { return static_cast<std::size_t>(t * width + s); };
    // State 0 costs nothing at any frame and records t as the start, so a match may begin
    // anywhere. A path leaving it consumes row t next, which makes the stored value the index of
    // its first row.
    for (std::int64_t t = 0; t <= frames; ++t) {
        alpha[at(t, 0)] = 0.0F;
        start[at(t, 0)] = t;
    }
    std::vector<bool> skips(sequence.size());
    for (std::size_t s = 0; s < sequence.size(); ++s) skips[s] = skipAllowed(sequence, s);

    for (std::int64_t t = 1; t <= frames; ++t) {
        const std::vector<float>& row = logProbs[static_cast<std::size_t>(t - 1)];
        for (std::int64_t s = 1; s < width; ++s) {
            const ExpandedSymbol& symbol = sequence[static_cast<std::size_t>(s)];
            const float e = emission(symbol, row, blankId);
            // The comparisons are strict, so on a tie staying beats advancing and advancing beats
            // skipping. While the first token's log-probability is negative, entering it afresh at
            // cost 0 beats staying on it, so the start moves to that token's latest frame; a
            // leading wildcard ties at 0 and keeps its first frame.
            float chosen = alpha[at(t - 1, s)];
            std::int64_t source = s;
            const float advance = alpha[at(t - 1, s - 1)];
            if (advance > chosen) {
                chosen = advance;
                source = s - 1;
            }
            if (skips[static_cast<std::size_t>(s)]) {
                const float skip = alpha[at(t - 1, s - 2)];
                if (skip > chosen) {
                    chosen = skip;
                    source = s - 2;
                }
            }
            // Resetting to the sentinel here keeps emissions from piling onto it frame after
            // frame.
            if (chosen <= half) {
                alpha[at(t, s)] = neg;
                continue;
            }
            alpha[at(t, s)] = e + chosen;
            start[at(t, s)] = start[at(t - 1, source)];
            // Blanks inherit the last matched frame, so trailing silence does not lengthen a
            // match; tokens and wildcards set it to t, one past row t - 1.
            last[at(t, s)] = symbol.kind == SymbolKind::blank ? last[at(t - 1, source)] : t;
        }
    }

    for (std::int64_t t = 0; t <= frames; ++t) {
        for (std::int64_t i = 1; i <= n; ++i) {
            const std::int64_t onToken = 2 * i - 1;
            // A prefix may end on its token or on the blank after it; the better state supplies
            // all three tables, so score, start and end belong to one path.
            const std::int64_t s = alpha[at(t, onToken)] >= alpha[at(t, 2 * i)] ? onToken : 2 * i;
            tables.dp[tables.index(t, i)] = alpha[at(t, s)];
            tables.backtrack[tables.index(t, i)] = start[at(t, s)];
            tables.lastMatch[tables.index(t, i)] = last[at(t, s)];
        }
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(Rows logProbs,
                                                                           const std::vector<std::int64_t>& keywordTokens,
                                                                           float minScore, bool mergeOverlap,
                                                                           std::int64_t blankId) {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const auto n = static_cast<std::int64_t>(keywordTokens.size());
    // Fewer frames than tokens cannot hold the keyword; the tables would say the same.
    if (n == 0 || frames == 0 || frames < n) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const float c = normaliser(keywordTokens);

    std::vector<Detection> candidates;
    for (std::int64_t t = n; t <= frames; ++t) {
        const float e = tables.dpAt(t, n) / c;
        const float p = t > n ? tables.dpAt(t - 1, n) / c : neg;
        const float q = t < frames ? tables.dpAt(t + 1, n) / c : neg;
        // On a plateau only the last frame qualifies: scores -3, -2, -2, -4 yield one candidate,
        // at the second -2. A neighbour beyond either end counts as neg, so a peak on the first or
        // last scanned frame can still qualify.
        if (p <= e && q < e && e >= minScore) candidates.push_back({e, tables.backtrackAt(t, n), tables.lastMatchAt(t, n)});
    }
    if (candidates.empty()) {
        // The fallback takes the earliest global best, which must still reach minScore, so a weak
        // keyword yields an empty list.
        std::int64_t bestT = n;
        float best = tables.dpAt(n, n) / c;
        for (std::int64_t t = n + 1; t <= frames; ++t) {
            const float value = tables.dpAt(t, n) / c;
            if (value > best) {
                best = value;
                bestT = t;
            }
        }
        if (best >= minScore) candidates.push_back({best, tables.backtrackAt(bestT, n), tables.lastMatchAt(bestT, n)});
    }
    if (!mergeOverlap) return candidates;

    // The loop below compares each candidate with the last merged range only, which relies on
    // start order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& candidate : candidates) {
        if (!merged.empty() && merged.back().endFrame >= candidate.startFrame) {
            Detection& previous = merged.back();
            // The start follows the better score while the end takes the later one: (-2, 10, 14)
            // and (-1, 14, 18) touch at 14 and become (-1, 14, 18).
            if (candidate.score > previous.score) previous.startFrame = candidate.startFrame;
            previous.score = std::max(previous.score, candidate.score);
            previous.endFrame = std::max(previous.endFrame, candidate.endFrame);
        } else {
            merged.push_back(candidate);
        }
    }
    return merged;
}

CtcDPAlgorithm::Detection CtcDPAlgorithm::constrainedSearch(Rows logProbs, const std::vector<std::int64_t>& keywordTokens,
                                                            std::int64_t searchStartFrame, std::int64_t searchEndFrame,
                                                            std::int64_t blankId) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
    const std::int64_t end = std::min(searchEndFrame, frames);
    const auto n = static_cast<std::int64_t>(keywordTokens.size());
    if (n == 0 || start >= end) return {minusInfinity, start, start};
    // Searching the cut-out rows alone keeps paths from borrowing frames outside the window.
    const Rows window = logProbs.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const auto rows = static_cast<std::int64_t>(window.size());
    if (rows < n) return {minusInfinity, start, start};

    const Tables tables = fillDPTable(window, keywordTokens, blankId);
    // When no path is reachable, bestT stays 0, where the frame tables hold zeros, so the result
    // is an empty range at start with a hugely negative score.
    std::int64_t bestT = 0;
    float best = neg;
    for (std::int64_t t = n; t <= rows; ++t) {
        if (tables.dpAt(t, n) > best) {
            best = tables.dpAt(t, n);
            bestT = t;
        }
    }
    const std::int64_t count = nonWildcardCount(keywordTokens);
    const float score = count >= 1 ? best / static_cast<float>(count) : best;
    // Table frames count from the window's start: with start 100, a match over 7 to 12 returns as
    // 107 to 112.
    return {score, start + tables.backtrackAt(bestT, n), start + tables.lastMatchAt(bestT, n)};
}

}  // namespace sonwright

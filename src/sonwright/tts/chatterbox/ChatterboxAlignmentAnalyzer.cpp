/*
 * Keeps a growing history of attention rows cut to the text and derives from it how far the speech
 * has got. Each step appends rows, moves the position, latches completion, and only then runs the
 * tail and repetition tests, which look at rows added after completion. The logits are edited
 * last, and forcing the stop token overrides suppressing it. The order matters because the column
 * mask depends on a counter raised at the end of each step.
 */
#include "sonwright/tts/chatterbox/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace sonwright {

namespace {

// A jump of the attention peak outside this window is a discontinuity and is ignored.
constexpr std::int64_t largestBackwardStep = 3;
constexpr std::int64_t largestForwardStep = 6;
// The text counts as spoken once the position is within this many tokens of its end.
constexpr std::int64_t completionMargin = 3;
constexpr std::size_t tailColumns = 3;
constexpr float tailThreshold = 5.0F;        // reached at ≥
constexpr std::int64_t repetitionTailColumns = 5;
constexpr float repetitionThreshold = 5.0F;  // reached at >
// Suppression and the repetition test need a text longer than this.
constexpr std::int64_t shortestWatchedSpan = 5;
constexpr std::size_t tokenHistory = 8;
constexpr std::size_t leastTokenHistory = 3;

// The first column holding the largest number; NaN never wins; 0 when there is none.
std::int64_t peakColumn(const std::vector<float>& row) {
    // Index 0 is only a placeholder until `found` is set; without the flag a NaN in column 0 would
    // fail every comparison and hide the real peak.
    std::int64_t best = 0;
    bool found = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (std::isnan(row[i])) continue;
        if (!found || row[i] > row[static_cast<std::size_t>(best)]) {
            best = static_cast<std::int64_t>(i);
            found = true;
        }
    }
    return best;
}

}  // namespace

ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd,
                                                         std::int64_t eosIndex)
    : textStart_(textStart), textEnd_(textEnd), eosIndex_(eosIndex) {}

std::vector<float> ChatterboxAlignmentAnalyzer::cutRow(const std::vector<float>& row) const {
    const auto span = textEnd_ - textStart_;
    std::vector<float> cut(static_cast<std::size_t>(std::max<std::int64_t>(span, 0)), 0.0F);
    // A row may end before the text does: with the text at 10 to 14 and a row of 12 values,
    // columns 0 and 1 are copied and 2 and 3 stay zero.
    const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(row.size()), textEnd_);
    for (auto i = textStart_; i < end; ++i) cut[static_cast<std::size_t>(i - textStart_)] = row[static_cast<std::size_t>(i)];
    // Monotonic mask: at the k-th call only text columns 0 … k may carry weight.
    for (auto column = currFramePos_ + 1; column < span; ++column) cut[static_cast<std::size_t>(column)] = 0.0F;
    return cut;
}

// Sums each of the last three text columns separately over the rows since completion. Requires
// completedAt_ to be set, so step calls it only when complete.
bool ChatterboxAlignmentAnalyzer::longTail(std::int64_t span) const {
    std::array<float, tailColumns> sums{};
    // For a span of 10 this is 7, so columns 7, 8 and 9 go to sums 0, 1 and 2. A span under 3
    // starts at 0 and leaves the spare sums at zero.
    const auto tailStart = static_cast<std::size_t>(std::max<std::int64_t>(span - static_cast<std::int64_t>(tailColumns), 0));
    for (auto r = static_cast<std::size_t>(*completedAt_); r < alignment_.size(); ++r) {
        const auto& row = alignment_[r];
        for (std::size_t i = tailStart; i < row.size(); ++i) sums[i - tailStart] += row[i];
    }
    return std::any_of(sums.begin(), sums.end(), [](float sum) { return sum >= tailThreshold; });
}

bool ChatterboxAlignmentAnalyzer::alignmentRepetition(std::int64_t span) const {
    // Beyond this test the window below is at least 1 and shorter than a row, so the unsigned
    // conversion and the indexing stay in range.
    if (span <= shortestWatchedSpan) return false;
    // A span of 12 gives 7: columns 0 to 6 count as earlier text, and the last five are left out.
    const auto window = static_cast<std::size_t>(span - repetitionTailColumns);
    float sum = 0.0F;
    for (auto r = static_cast<std::size_t>(*completedAt_); r < alignment_.size(); ++r) {
        const auto& row = alignment_[r];
        float largest = 0.0F;
        for (std::size_t i = 0; i < window; ++i) largest = std::max(largest, row[i]);  // NaN keeps `largest`
        sum += largest;
    }
    return sum > repetitionThreshold;
}

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<std::int64_t> nextToken) {
    const auto span = textEnd_ - textStart_;
    for (const auto& row : alignRows) alignment_.push_back(cutRow(row));
    const auto rows = static_cast<std::int64_t>(alignment_.size());

    const auto cur = alignment_.empty() ? 0 : peakColumn(alignment_.back());
    const auto delta = cur - textPosition_;
    // From position 10, peaks at 7 to 16 are accepted; a peak at 6 or 17 leaves the position where
    // it was.
    if (delta >= -largestBackwardStep && delta <= largestForwardStep) textPosition_ = cur;

    // Completion is never undone, even if the position steps back. A span of 20 completes at
    // position 17.
    if (!complete_) complete_ = textPosition_ >= span - completionMargin;
    // Taken after this step's rows were appended, so the tests start with the rows of the next
    // step.
    if (complete_ && !completedAt_) completedAt_ = rows;

    bool tail = false;
    bool repetition = false;
    if (complete_) {
        tail = longTail(span);
        repetition = alignmentRepetition(span);
    }

    if (nextToken) {
        generatedTokens_.push_back(*nextToken);
        if (generatedTokens_.size() > tokenHistory) generatedTokens_.erase(generatedTokens_.begin());
    }
    const auto count = generatedTokens_.size();
    // Only the two newest tokens are compared, but a third must exist, so an equal pair at the
    // very start does not force a stop.
    const bool tokenRepetition = count >= leastTokenHistory && generatedTokens_[count - 1] == generatedTokens_[count - 2];

    const auto eos = static_cast<std::size_t>(eosIndex_);
    // This tests the raw peak, not the tracked position, so a jump that was ignored above still
    // decides whether stopping is allowed.
    if (span > shortestWatchedSpan && cur < span - completionMargin) logits[eos] = suppressedLogit;
    if (tail || repetition || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), suppressedLogit);
        logits[eos] = forcedLogit;
    }
    // Advances once per call, not per row, so all rows passed in one call share the same mask.
    currFramePos_ += 1;
}

}  // namespace sonwright

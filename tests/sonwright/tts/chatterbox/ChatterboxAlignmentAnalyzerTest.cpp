/*
 * Feeds hand-made attention rows and token ids to the alignment analyzer and checks how it edits
 * the logits. Each step call takes the logits, the new rows and perhaps the last token, follows
 * the position in the text, and then either suppresses the stop token, forces it, or leaves the
 * logits alone. State builds up from call to call: columns become visible one per call, and the
 * position, the token history and the sums after completion all depend on earlier calls. The tests
 * therefore walk an analyzer forward before the call they care about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxAlignmentAnalyzer.hpp"

namespace sonwright {
namespace {

using Analyzer = ChatterboxAlignmentAnalyzer;
using Rows = std::vector<std::vector<float>>;

// Any index below logitCount would do; it only has to differ from the places where other logits
// are checked.
constexpr std::int64_t eos = 6;
constexpr std::int64_t logitCount = 8;

// A row of `width` values, each 0 except `value` at position `at`.
std::vector<float> peakAt(std::size_t width, std::size_t at, float value = 1.0F) {
    // The position must be below the width, as the write isn't checked.
    std::vector<float> row(width, 0.0F);
    row[at] = value;
    return row;
}

std::vector<float> zeroLogits() { return std::vector<float>(logitCount, 0.0F); }

// True only if every logit was replaced: the stop token by forcedLogit and all the others by
// suppressedLogit.
bool forced(const std::vector<float>& logits) {
    for (std::int64_t i = 0; i < logitCount; ++i) {
        if (logits[static_cast<std::size_t>(i)] != (i == eos ? Analyzer::forcedLogit : Analyzer::suppressedLogit)) {
            return false;
        }
    }
    return true;
}

TEST(ChatterboxAlignmentAnalyzer, FirstCallKeepsColumnZeroAndShortRowsArePadded) {
    // Two conditioning positions, a text span of 10.
    Analyzer analyzer(2, 12, eos);
    auto logits = zeroLogits();
    // The first row peaks at text column 7 - 2 = 5, which is still masked since only column 0 is
    // visible on the first call. The second row has six values, so it covers text columns 0 to 3
    // and is filled with zeros up to 10.
    analyzer.step(logits, {peakAt(12, 7, 9.0F), peakAt(6, 5, 4.0F)}, 6561);
    ASSERT_EQ(analyzer.alignment().size(), 2U);
    for (const auto& row : analyzer.alignment()) {
        EXPECT_EQ(row.size(), 10U);
        EXPECT_THAT(std::vector<float>(row.begin() + 1, row.end()), testing::Each(0.0F));
    }
    EXPECT_EQ(analyzer.alignment()[1][0], 0.0F);
    EXPECT_EQ(analyzer.textPosition(), 0);
    EXPECT_EQ(logits[eos], Analyzer::suppressedLogit);
    // The position advances by one per call, although this call added two rows.
    EXPECT_EQ(analyzer.currentFramePosition(), 1);
}

TEST(ChatterboxAlignmentAnalyzer, StopIsSuppressedUntilTheAttentionNearsTheEnd) {
    const struct {
        // The stop is held back while the position is below span - 3. For a span of 6 that is
        // positions 0, 1 and 2, so three calls; for 10, seven. Spans of 5 and 3 are never held
        // back, so very short texts may end at once.
        std::int64_t span;
        std::int64_t suppressedCalls;  // with the attention always on the furthest visible column
    } cases[] = {{6, 3}, {10, 7}, {5, 0}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.span);
        Analyzer analyzer(0, c.span, eos);
        std::int64_t suppressed = 0;
        for (std::int64_t call = 0; call < c.span; ++call) {
            auto logits = zeroLogits();
            // Attention on the last column: the mask keeps only column `call` visible at most.
            std::vector<float> row(static_cast<std::size_t>(c.span), 0.0F);
            // The values rise with the column, so the largest visible one is at column `call` and
            // the position moves one step per call.
            for (std::int64_t k = 0; k <= call && k < c.span; ++k) row[static_cast<std::size_t>(k)] = static_cast<float>(k + 1) * 0.01F;
            analyzer.step(logits, {row}, std::nullopt);
            suppressed += logits[eos] == Analyzer::suppressedLogit;
        }
        EXPECT_EQ(suppressed, c.suppressedCalls);
    }
}

TEST(ChatterboxAlignmentAnalyzer, JumpsOutsideTheWindowAreIgnoredAndTiesGiveTheLowerColumn) {
    // A move counts if it is at most 6 forward or 3 back: 2 to 8 and 9 to 6 are taken, while 2 to
    // 9 and 9 to 5 leave the position as it was.
    const struct {
        std::int64_t from;
        std::int64_t to;
        std::int64_t expected;
    } cases[] = {{2, 9, 2}, {2, 8, 8}, {9, 5, 9}, {9, 6, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        Analyzer analyzer(0, 40, eos);
        auto logits = zeroLogits();
        // Walk to `from` in steps the window accepts, then jump once.
        for (std::int64_t call = 0; call <= 12; ++call) {
            const auto target = call < 12 ? std::min(call, c.from) : c.to;
            analyzer.step(logits, {peakAt(40, static_cast<std::size_t>(target))}, std::nullopt);
            if (call == 11) {
                ASSERT_EQ(analyzer.textPosition(), c.from);
            }
        }
        EXPECT_EQ(analyzer.textPosition(), c.expected);
    }

    Analyzer ties(0, 40, eos);
    auto logits = zeroLogits();
    std::vector<float> row(40, 0.0F);
    // Six calls of zeros leave the position at 0 but uncover the columns used next.
    for (int call = 0; call < 6; ++call) ties.step(logits, {row}, std::nullopt);
    row[2] = row[4] = 0.5F;
    // The NaN sits between the two equal peaks, so it must neither win nor upset the comparison
    // with the later one.
    row[3] = std::numeric_limits<float>::quiet_NaN();
    ties.step(logits, {row}, std::nullopt);
    EXPECT_EQ(ties.textPosition(), 2);
}

TEST(ChatterboxAlignmentAnalyzer, TokenRepetitionForcesTheStopAndTheHistoryKeepsEight) {
    Analyzer analyzer(0, 40, eos);
    auto logits = zeroLogits();
    analyzer.step(logits, {peakAt(40, 0)}, 6561);
    logits = zeroLogits();
    // Two tokens are not enough to judge repetition; from three on, the last two being equal
    // forces the stop.
    analyzer.step(logits, {peakAt(40, 0)}, 17);
    EXPECT_FALSE(forced(logits)) << "[6561, 17] is too short";
    logits = zeroLogits();
    analyzer.step(logits, {peakAt(40, 0)}, 17);
    EXPECT_TRUE(forced(logits)) << "[6561, 17, 17]";

    // These six make nine tokens in all, so the oldest, 6561, drops out. The next one pushes out
    // one of the two 17s.
    for (std::int64_t token = 100; token < 106; ++token) analyzer.step(logits, {peakAt(40, 0)}, token);
    EXPECT_THAT(analyzer.generatedTokens(), testing::ElementsAre(17, 17, 100, 101, 102, 103, 104, 105));
    analyzer.step(logits, {peakAt(40, 0)}, 106);
    EXPECT_THAT(analyzer.generatedTokens(), testing::ElementsAre(17, 100, 101, 102, 103, 104, 105, 106));
}

// An analyzer over a text of `span` tokens walked to completion with the attention one
// column further per call, then given rows of zeros (which move nothing and add nothing)
// until the mask no longer hides any column.
Analyzer completedAnalyzer(std::int64_t span) {
    Analyzer analyzer(0, span, eos);
    const auto width = static_cast<std::size_t>(span);
    // The peak moves one column per call, so completion comes at column span - 3, before `call`
    // could reach the row's width. For a span of 10 that is column 7.
    for (std::int64_t call = 0; !analyzer.complete(); ++call) {
        auto logits = zeroLogits();
        analyzer.step(logits, {peakAt(width, static_cast<std::size_t>(call))}, std::nullopt);
    }
    // For a span of 10, eight calls are done by now and two more are needed. Otherwise the mask
    // could still hide the column a test fills next.
    while (analyzer.currentFramePosition() < span) {
        auto logits = zeroLogits();
        analyzer.step(logits, {std::vector<float>(width, 0.0F)}, std::nullopt);
    }
    return analyzer;
}

TEST(ChatterboxAlignmentAnalyzer, TailSumsForceAtFiveAndRepetitionOnlyAboveFive) {
    const struct {
        const char* what;
        std::size_t column;  // each row after completion holds 1.0 there
        int rows;
        bool forcedAtEnd;
    } cases[] = {
        {"tail sum 4.0", 9, 4, false},
        {"tail sum 5.0", 9, 5, true},
        {"repetition sum 5.0", 0, 5, false},
        {"repetition sum 6.0", 0, 6, true},
    };
    // Every row adds 1.0 to its column's sum, so the row count is the sum. No tokens are passed,
    // which rules out token repetition as the cause of a forced stop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new analyzer per case, since the sums carry over from call to call.
        auto analyzer = completedAnalyzer(10);
        ASSERT_EQ(analyzer.textPosition(), 7);
        std::vector<float> logits;
        for (int i = 0; i < c.rows; ++i) {
            logits = zeroLogits();
            analyzer.step(logits, {peakAt(10, c.column)}, std::nullopt);
        }
        EXPECT_EQ(forced(logits), c.forcedAtEnd);
    }
}

TEST(ChatterboxAlignmentAnalyzer, AForcedStopOverridesTheSuppressionOfTheSameCall) {
    Analyzer analyzer(0, 40, eos);
    // Eight different values, so any logit that step fails to overwrite would show up in the final
    // check.
    auto logits = std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8};
    analyzer.step(logits, {peakAt(40, 0)}, 5);
    analyzer.step(logits, {peakAt(40, 0)}, 5);
    logits = {1, 2, 3, 4, 5, 6, 7, 8};
    analyzer.step(logits, {peakAt(40, 0)}, 5);  // [5, 5, 5]: forced while the text is barely begun
    EXPECT_TRUE(forced(logits));
}

}  // namespace
}  // namespace sonwright

/*
 * Checks the frame arithmetic under the diarizer's timeline: spans of frames with a speaker slot,
 * and chunks of speaker probabilities. Segments count in whole frames with the end exclusive, and
 * times are derived from them through the frame duration. Joining segments widens the span and
 * weighs the activities, while comparison looks at span and slot alone. Chunks are read by speaker
 * and frame within the chunk, and a read outside the held values gives 0 instead of failing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "sonwright/diarizer/core/DiarizerChunkResult.hpp"
#include "sonwright/diarizer/core/DiarizerSegment.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using sonwright::DiarizerChunkResult;
using sonwright::DiarizerSegment;
using sonwright::DiarizerTimelineError;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

// With 0.08 s per frame, frames 10 to 15 run from 0.8 s to 1.2 s and count 5, as the end frame is
// not included. A newly built segment gets a new id even with equal values, while a copy keeps the
// id and so stays the same segment.
TEST(DiarizerSegment, TimesLengthAndLabelFollowTheFrames) {
    const DiarizerSegment segment(3, 10, 15, true, 0.08f);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(segment.endTime(), 1.2f);
    EXPECT_FLOAT_EQ(segment.duration(), 0.4f);
    EXPECT_EQ(segment.length(), 5);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
    EXPECT_EQ(segment.activity, 0.0f);
    EXPECT_EQ(segment.id.size(), 36u);
    EXPECT_NE(segment.id, DiarizerSegment(3, 10, 15, true, 0.08f).id);
    EXPECT_EQ(DiarizerSegment(segment).id, segment.id);

    // Times go to the nearest frame and halves go up: 0.12 / 0.08 = 1.5 gives 2, and 0.2 / 0.08 =
    // 2.5 gives 3, where rounding to even would give 2.
    const auto fromTimes = DiarizerSegment::fromTimes(1, 0.12f, 0.2f, false, 0.08f, 0.7f);
    EXPECT_EQ(fromTimes.startFrame, 2);
    EXPECT_EQ(fromTimes.endFrame, 3);
    EXPECT_FALSE(fromTimes.isFinalized);
    EXPECT_EQ(fromTimes.activity, 0.7f);
}

TEST(DiarizerSegment, TimesWithoutAFrameAreRefused) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN has no frame, and converting it to an integer is undefined in C++, so it must be
    // refused before the conversion.
    EXPECT_THAT([&] { DiarizerSegment::fromTimes(0, nan, 1.0f, true, 0.08f); },
                ThrowsKind<DiarizerTimelineError>(sonwright::DiarizerTimelineErrorKind::invalidSegmentTime,
                                                  ErrorProperty(&DiarizerTimelineError::field, "startTime")));
    // A frame duration of 0 turns the end into 1 / 0, which is infinite. The start is 0 / 0 and no
    // number either, yet the error names the end.
    EXPECT_THAT([&] { DiarizerSegment::fromTimes(0, 0.0f, 1.0f, true, 0.0f); },
                ThrowsKind<DiarizerTimelineError>(sonwright::DiarizerTimelineErrorKind::invalidSegmentTime,
                                                  ErrorProperty(&DiarizerTimelineError::field, "endTime")));
    // The quotient is finite here, about 1.25e31, but far beyond what a 64-bit frame number can
    // hold.
    EXPECT_THAT([&] { DiarizerSegment::fromTimes(0, 0.0f, 1e30f, true, 0.08f); },
                ThrowsKind<DiarizerTimelineError>(sonwright::DiarizerTimelineErrorKind::invalidSegmentTime));
}

// Spans that merely touch count as overlapping, although the end is exclusive and no frame is
// shared: 0 to 5 meets 5 to 9. One free frame between them is enough to part them. The answer is
// the same from both sides.
TEST(DiarizerSegment, TouchingSpansOverlap) {
    const DiarizerSegment first(0, 0, 5, true, 0.08f);
    EXPECT_TRUE(first.overlaps(DiarizerSegment(1, 5, 9, true, 0.08f)));
    EXPECT_TRUE(DiarizerSegment(1, 5, 9, true, 0.08f).overlaps(first));
    EXPECT_FALSE(first.overlaps(DiarizerSegment(1, 6, 9, true, 0.08f)));
}

// The activity becomes the mean weighted by length: (6 × 0.5 + 2 × 0.9) / 8 = 0.6. Only span and
// activity change; slot, id and finalized state stay the receiver's, even when the absorbed
// segment is tentative and of another slot.
TEST(DiarizerSegment, AbsorbWeighsActivitiesByLengthAndTakesTheUnion) {
    DiarizerSegment receiver(2, 10, 16, true, 0.08f, 0.5f);
    const std::string id = receiver.id;
    receiver.absorb(DiarizerSegment(0, 4, 6, false, 0.08f, 0.9f));
    EXPECT_FLOAT_EQ(receiver.activity, 0.6f);
    EXPECT_EQ(receiver.startFrame, 4);
    EXPECT_EQ(receiver.endFrame, 16);
    EXPECT_EQ(receiver.speakerIndex, 2);
    EXPECT_TRUE(receiver.isFinalized);
    EXPECT_EQ(receiver.id, id);

    // Two segments without frames have a total weight of 0. The activity is then set to 0 instead
    // of dividing by it, and the span still grows to cover both positions.
    DiarizerSegment empty(0, 3, 3, true, 0.08f, 0.8f);
    empty.absorb(DiarizerSegment(0, 7, 7, true, 0.08f, 0.4f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.startFrame, 3);
    EXPECT_EQ(empty.endFrame, 7);

    // Extending can only widen. An end of 6 lies before 8 and a start of 7 lies after 5, so both
    // calls change nothing.
    DiarizerSegment extended(0, 5, 8, true, 0.08f);
    extended.extendEnd(6);
    extended.extendStart(7);
    EXPECT_EQ(extended.startFrame, 5);
    EXPECT_EQ(extended.endFrame, 8);
    extended.extendEnd(12);
    extended.extendStart(1);
    EXPECT_EQ(extended.startFrame, 1);
    EXPECT_EQ(extended.endFrame, 12);
}

// Finalized state, frame duration, activity and id are left out of the comparison, so equal
// segments need not be the same one. The order goes by start, then end, then slot, which puts 3 to
// 9 of slot 1 before that of slot 2, and both before 3 to 10.
TEST(DiarizerSegment, EqualityAndOrderLookAtSpanAndSlotOnly) {
    DiarizerSegment a(1, 3, 9, true, 0.08f, 0.2f);
    const DiarizerSegment b(1, 3, 9, false, 0.1f, 0.9f);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id, b.id);

    std::vector<DiarizerSegment> segments{DiarizerSegment(0, 3, 10, true, 0.08f), DiarizerSegment(2, 3, 9, true, 0.08f),
                                          DiarizerSegment(1, 3, 9, true, 0.08f),
                                          DiarizerSegment(5, 1, 20, true, 0.08f)};
    std::sort(segments.begin(), segments.end());
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> order;
    for (const auto& s : segments) order.emplace_back(s.startFrame, s.endFrame, s.speakerIndex);
    EXPECT_EQ(order, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
                         {1, 20, 5}, {3, 9, 1}, {3, 9, 2}, {3, 10, 0}}));
}

TEST(DiarizerChunkResult, ProbabilityReadsGiveZeroOutsideTheChunk) {
    // The values lie frame after frame with one per speaker, so speaker 2 in frame 1 of three
    // speakers is at 1 × 3 + 2 = 5. The tentative part follows the finalized one and starts at
    // frame 40 + 2 = 42.
    const DiarizerChunkResult chunk{.finalizedPredictions = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
                                    .finalizedFrameCount = 2,
                                    .startFrame = 40,
                                    .tentativePredictions = {0.6f, 0.7f, 0.8f},
                                    .tentativeFrameCount = 1};
    EXPECT_EQ(chunk.tentativeStartFrame(), 42);
    struct Case {
        std::int64_t speaker, frame;
        float finalized, tentative;
    };
    // Speaker and frame are checked separately. Speaker 3 in frame 0 would otherwise read index 3,
    // which is speaker 0 of the next frame. Frames count from the start of each part, not from 40.
    for (const Case& row : {Case{2, 1, 0.5f, 0.0f}, Case{1, 0, 0.1f, 0.7f}, Case{0, 2, 0.0f, 0.0f},
                            Case{3, 0, 0.0f, 0.0f}, Case{-1, 0, 0.0f, 0.0f}, Case{0, -1, 0.0f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << row.speaker << "," << row.frame);
        EXPECT_EQ(chunk.probability(row.speaker, row.frame, 3), row.finalized);
        EXPECT_EQ(chunk.tentativeProbability(row.speaker, row.frame, 3), row.tentative);
    }
    // A chunk that claims more frames than its values hold reads 0 beyond them.
    const DiarizerChunkResult overstated{.finalizedPredictions = {0.9f}, .finalizedFrameCount = 5};
    // The claimed frame count is not enough to allow a read. Frame 3 leads to index 3, and speaker
    // 1 of two to index 1, but the one value held is at index 0.
    EXPECT_EQ(overstated.probability(0, 0, 1), 0.9f);
    EXPECT_EQ(overstated.probability(0, 3, 1), 0.0f);
    EXPECT_EQ(overstated.probability(1, 0, 2), 0.0f);
}

}  // namespace

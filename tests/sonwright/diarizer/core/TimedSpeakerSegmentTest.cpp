/*
 * Checks that segments receive distinct ids when built, that their duration is a plain
 * subtraction, and that a result's optional diagnostics start out absent.
 */
#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"

#include <gtest/gtest.h>

#include "sonwright/diarizer/core/DiarizationResult.hpp"

namespace {

using sonwright::TimedSpeakerSegment;

TEST(TimedSpeakerSegment, EverySegmentBuiltGetsItsOwnUuid) {
    const TimedSpeakerSegment first{.speakerId = "1", .startTimeSeconds = 0, .endTimeSeconds = 1};
    const TimedSpeakerSegment second{.speakerId = "1", .startTimeSeconds = 0, .endTimeSeconds = 1};
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.id.size(), 36u);
    // A copy keeps the id of its source; only building a new segment draws a fresh one.
    EXPECT_EQ(first.id, TimedSpeakerSegment(first).id);
}

TEST(TimedSpeakerSegment, DurationIsEndMinusStartUnclamped) {
    // An end before the start gives a negative duration, 2.0 - 3.5 = -1.5, so callers must not
    // assume it is at least 0.
    EXPECT_EQ((TimedSpeakerSegment{.startTimeSeconds = 3.5f, .endTimeSeconds = 2.0f}.durationSeconds()), -1.5f);
    EXPECT_EQ((TimedSpeakerSegment{.startTimeSeconds = 1.25f, .endTimeSeconds = 4.0f}.durationSeconds()), 2.75f);
}

TEST(DiarizationResult, DiagnosticsAreAbsentUnlessGiven) {
    const sonwright::DiarizationResult result{.segments = {TimedSpeakerSegment{.speakerId = "2"}}};
    EXPECT_EQ(result.segments.size(), 1u);
    EXPECT_FALSE(result.speakerDatabase || result.chunkEmbeddings || result.timings);
}

}  // namespace

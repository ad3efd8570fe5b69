/*
 * Exercises one speaker's record, which keeps finalized and tentative segments in two lists. New
 * segments go to the list that fits their state, counts and durations cover both, and the last
 * segment is looked for among the tentative ones first. Finalizing moves the tentative list behind
 * the finalized one, and a snapshot can bring an earlier state back. Conditional removal runs the
 * caller's predicate without a lock and so has to cope with lists that change meanwhile.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sonwright/diarizer/core/DiarizerSpeaker.hpp"

namespace {

using sonwright::DiarizerSegment;
using sonwright::DiarizerSpeaker;

DiarizerSegment segmentOf(std::int64_t start, std::int64_t end, bool finalized) {
    return DiarizerSegment(2, start, end, finalized, 0.08f);
}

// Reduces segments to their spans, so a comparison says nothing about the finalized state; that
// needs a check of its own.
std::vector<std::pair<std::int64_t, std::int64_t>> listedSpans(const std::vector<DiarizerSegment>& segments) {
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    for (const auto& segment : segments) result.emplace_back(segment.startFrame, segment.endFrame);
    return result;
}

using ListedSpans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A name wins over the slot, and removing it brings the slot label back. The label follows a
// change of slot, while the id stays the same through all of it.
TEST(DiarizerSpeaker, DescribesItselfByNameOrSlot) {
    DiarizerSpeaker speaker("ID", 2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.rename("Kestrel");
    EXPECT_EQ(speaker.description(), "Kestrel");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.reassign(5);
    EXPECT_EQ(speaker.description(), "Speaker 5");
    EXPECT_EQ(speaker.id(), "ID");
}

TEST(DiarizerSpeaker, CountsAndSumsCoverBothLists) {
    DiarizerSpeaker speaker("ID", 0);
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment());
    // append() picks the list by the segment's own state, so the sums split into 5 + 2 = 7
    // finalized and 3 tentative frames. At 0.08 s per frame the 10 together last 0.8 s.
    speaker.append(segmentOf(0, 5, true));
    speaker.append(segmentOf(10, 12, true));
    speaker.append(segmentOf(20, 23, false));
    EXPECT_TRUE(speaker.hasSegments());
    EXPECT_EQ(speaker.segmentCount(), 3);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    EXPECT_EQ(speaker.numSpeechFrames(), 10);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 7);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 3);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 0.8f);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.56f);
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.24f);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 20);
    speaker.clearTentative(false);
    // With the tentative list empty, the last segment is the last finalized one.
    EXPECT_EQ(speaker.lastSegment()->startFrame, 10);
}

// The tentative list comes first whatever the order of the calls: the finalized segment was
// appended later and is still taken second. Taking from two empty lists gives an empty result and
// no error.
TEST(DiarizerSpeaker, PopLastTakesTentativeFirstThenFinalized) {
    DiarizerSpeaker speaker("ID", 0);
    speaker.appendTentative(segmentOf(4, 6, false));
    speaker.appendFinalized(segmentOf(1, 3, true));
    EXPECT_EQ(speaker.popLast()->startFrame, 4);
    EXPECT_EQ(speaker.popLast()->startFrame, 1);
    EXPECT_FALSE(speaker.popLast());

    speaker.appendTentative(segmentOf(4, 6, false));
    speaker.appendFinalized(segmentOf(1, 3, true));
    // With true the finalized segment is taken although a tentative one is waiting.
    EXPECT_EQ(speaker.popLast(true)->startFrame, 1);
    // The calls that name a list do not fall back to the other: the finalized list is empty here,
    // and the tentative segment stays where it is.
    EXPECT_FALSE(speaker.popLastFinalized());
    EXPECT_EQ(speaker.popLastTentative()->startFrame, 4);
    EXPECT_FALSE(speaker.popLast(false));
}

TEST(DiarizerSpeaker, PopLastIfRemovesOnlyWhatThePredicateAccepts) {
    DiarizerSpeaker speaker("ID", 0);
    speaker.appendFinalized(segmentOf(1, 3, true));
    speaker.appendTentative(segmentOf(4, 6, false));

    // The predicate is asked about the tentative segment at 4 and declines. The finalized one at 1
    // would have been accepted, but the search does not go on to it.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& last) { return last.startFrame < 4; }));
    EXPECT_EQ(listedSpans(speaker.tentativeSegments()), (ListedSpans{{4, 6}}));
    // An exception from the predicate reaches the caller, and both lists stay as they were,
    // because removal comes only after acceptance.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_EQ(listedSpans(speaker.tentativeSegments()), (ListedSpans{{4, 6}}));
    EXPECT_EQ(listedSpans(speaker.finalizedSegments()), (ListedSpans{{1, 3}}));

    // The predicate may call the speaker: no lock is held while it runs.
    const auto popped = speaker.popLastIf(
        [&](const DiarizerSegment& last) { return speaker.segmentCount() == 2 && last.startFrame == 4; });
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->startFrame, 4);
    // Now that the tentative list is empty, the finalized segment is the one offered.
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment&) { return true; })->startFrame, 1);
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return true; }));
}

TEST(DiarizerSpeaker, PopLastIfAsksAgainWhenTheListsChangedMeanwhile) {
    DiarizerSpeaker speaker("ID", 0);
    speaker.appendFinalized(segmentOf(1, 3, true));
    int asked = 0;
    const auto popped = speaker.popLastIf([&](const DiarizerSegment&) {
        // The first question is about the finalized segment at 1, and during it a tentative one at
        // 8 becomes the last. The answer no longer fits, so the predicate is asked again about the
        // new one. Removing without asking again would take a segment that was never approved.
        if (++asked == 1) speaker.appendTentative(segmentOf(8, 9, false));
        return true;
    });
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->startFrame, 8);
    EXPECT_EQ(listedSpans(speaker.finalizedSegments()), (ListedSpans{{1, 3}}));
}

// Covers the moves of whole lists: finalizing, clearing and restoring. Name and index belong to
// the speaker and outlast a reset, which drops the segments alone.
TEST(DiarizerSpeaker, FinalizeResetAndRollback) {
    DiarizerSpeaker speaker("ID", 1, "Plover");
    speaker.appendFinalized(segmentOf(0, 1, true));
    speaker.appendTentative(segmentOf(2, 3, false));
    speaker.appendTentative(segmentOf(4, 5, false));
    speaker.finalize();
    EXPECT_EQ(listedSpans(speaker.finalizedSegments()), (ListedSpans{{0, 1}, {2, 3}, {4, 5}}));
    // Only the list changes. The segment's own flag keeps the value it was built with, so
    // membership in the finalized list and the flag can differ.
    EXPECT_FALSE(speaker.finalizedSegments()[1].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

    // The snapshot has to be independent of the speaker, since the reset and the renaming that
    // follow must not reach into it.
    const auto snapshot = speaker.takeSnapshot();
    EXPECT_EQ(snapshot.name, "Plover");
    EXPECT_EQ(snapshot.index, 1);
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Plover");
    EXPECT_EQ(speaker.index(), 1);

    speaker.rename("Kestrel");
    speaker.reassign(3);
    // With true the current name survives and only index and segments go back. The same snapshot
    // is used again below with false, which restores the name too.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Kestrel");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 3);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Plover");

    // A speaker built from a snapshot takes over name, index and segments but gets a new id, so
    // the two stay distinct.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Plover");
    EXPECT_EQ(copy.index(), 1);
    EXPECT_EQ(listedSpans(copy.finalizedSegments()), (ListedSpans{{0, 1}, {2, 3}, {4, 5}}));
}

}  // namespace

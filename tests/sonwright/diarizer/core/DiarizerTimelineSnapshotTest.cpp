/*
 * Checks who holds a timeline's speaker slots and how its state is saved and put back. The tests
 * feed scripted frames, take a snapshot, disturb the timeline and then compare whole snapshots,
 * which also covers the unfinished run of each slot. Rollback works on the speaker objects already
 * present, while constructing a timeline from a snapshot makes new ones. The slot tests replace or
 * remove a speaker in mid-run and watch which object the run's segment ends up with. Refused calls
 * must leave the state as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using sonwright::DiarizerSpeaker;
using sonwright::DiarizerTimeline;
using sonwright::DiarizerTimelineConfig;
using sonwright::DiarizerTimelineError;
using testsupport::ThrowsKind;

DiarizerTimelineConfig fourSlots() { return DiarizerTimelineConfig::defaultConfig(4, 0.08f); }

// One frame of four slots in which the listed slots speak.
std::vector<float> frameWith(std::initializer_list<int> speaking) {
    // 0.1 and 0.9 lie on either side of the preset's 0.5 thresholds. Slots must be 0 to 3, since
    // the indexing below is unchecked; an empty list gives a silent frame.
    std::vector<float> frame(4, 0.1f);
    for (const int slot : speaking) frame[static_cast<std::size_t>(slot)] = 0.9f;
    return frame;
}

std::vector<float> frames(std::initializer_list<std::vector<float>> list) {
    std::vector<float> values;
    // Frames are laid end to end, four values each, which is the order addPredictions reads. The
    // number of values is thus always a multiple of the slot count.
    for (const auto& frame : list) values.insert(values.end(), frame.begin(), frame.end());
    return values;
}

TEST(DiarizerTimelineSlots, UpsertByNameFillsTheLowestFreeSlot) {
    DiarizerTimeline timeline(fourSlots());
    const auto kestrel = timeline.upsertSpeaker("Kestrel", std::nullopt);
    const auto plover = timeline.upsertSpeaker("Plover", std::nullopt);
    ASSERT_TRUE(kestrel && plover);
    EXPECT_EQ(kestrel->index(), 0);
    EXPECT_EQ(plover->index(), 1);
    EXPECT_EQ(plover->description(), "Plover");
    EXPECT_TRUE(timeline.upsertSpeaker("Wren", std::nullopt));
    EXPECT_TRUE(timeline.upsertSpeaker("Tern", std::nullopt));
    EXPECT_FALSE(timeline.upsertSpeaker("Heron", std::nullopt)) << "every slot is taken";
    // Slots run from 0 to 3, so 4 and -1 are refused with a null result rather than an exception.
    EXPECT_FALSE(timeline.upsertSpeaker("Heron", 4));
    EXPECT_FALSE(timeline.upsertSpeaker("Heron", -1));
    // An upsert on a taken slot updates the speaker there and returns the same object; here the
    // missing name clears "Plover".
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), plover);
    EXPECT_FALSE(plover->name());
    EXPECT_EQ(timeline.speakers().size(), 4u);
    // Named speakers alone don't count as segments.
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimelineSnapshots, RollbackRestoresStateAndKeepsSpeakerObjects) {
    for (const bool keepingSpeakers : {false, true}) {
        SCOPED_TRACE(keepingSpeakers);
        DiarizerTimeline timeline(fourSlots());
        // Slot 0 speaks in frames 0 and 1, is quiet in frame 2 and speaks in tentative frame 3, so
        // the snapshot holds [0, 2) finalized, [3, 4) tentative and a cursor of 3.
        timeline.addPredictions(frames({frameWith({0}), frameWith({0}), frameWith({})}), frameWith({0}));
        const auto slot0 = timeline.speakers().at(0);
        slot0->rename("Kestrel");
        const auto before = timeline.takeSnapshot();

        // Changes each thing a rollback must undo: the cursor moves to 6, slot 0 gains segments
        // and a new name, and slot 2 gets its first speaker.
        timeline.addPredictions(frames({frameWith({0, 2}), frameWith({}), frameWith({0})}), {});
        slot0->rename("Plover");
        ASSERT_TRUE(timeline.speakers().contains(2));
        const auto slot2 = timeline.speakers().at(2);

        timeline.rollback(before, keepingSpeakers);
        // The speaker is restored in place, so a pointer taken before the rollback still refers to
        // the one in the slot.
        EXPECT_EQ(timeline.speakers().at(0), slot0);
        EXPECT_EQ(slot0->finalizedSegments(), before.speakers.at(0).finalizedSegments);
        EXPECT_EQ(slot0->tentativeSegments(), before.speakers.at(0).tentativeSegments);
        // Keeping speakers means their present identity wins: the later name stays although the
        // segments go back. Without it, the name returns to the one in the snapshot.
        EXPECT_EQ(slot0->name(), keepingSpeakers ? "Plover" : "Kestrel");
        EXPECT_EQ(timeline.numFinalizedFrames(), 3);
        EXPECT_EQ(timeline.finalizedPredictions(), before.finalizedPredictions);
        EXPECT_EQ(timeline.tentativePredictions(), before.tentativePredictions);
        if (keepingSpeakers) {
            EXPECT_EQ(timeline.speakers().at(2), slot2);
            // Slot 2 is not in the snapshot, so when speakers are kept nothing is written over its
            // segments and they survive the rollback.
            EXPECT_TRUE(slot2->hasSegments());
        } else {
            EXPECT_FALSE(timeline.speakers().contains(2));
            // Scratches included: the whole state is the snapshot's again.
            EXPECT_EQ(timeline.takeSnapshot(), before);
        }
        // The snapshot is not consumed, and the next chunk continues from the restored state.
        const auto again = timeline.addPredictions(frames({frameWith({0}), frameWith({})}), {});
        ASSERT_EQ(again.finalizedSegments.size(), 1u);
        // Frames are numbered from the restored cursor, so the new segment is [3, 4). Had the
        // cursor stayed at 6, it would be [6, 7).
        EXPECT_EQ(again.finalizedSegments[0].startFrame, 3);
        EXPECT_EQ(again.finalizedSegments[0].endFrame, 4);
        // Without keeping speakers, the full state returns even after the earlier pass that kept
        // them: slot 2 is dropped and slot 0 is "Kestrel" again.
        timeline.rollback(before, false);
        EXPECT_EQ(timeline.takeSnapshot(), before);
    }
}

TEST(DiarizerTimelineSnapshots, RollbackRecreatesNoSpeakerForAnEmptySlot) {
    DiarizerTimeline timeline(fourSlots());
    timeline.addPredictions(frames({frameWith({1}), frameWith({})}), {});
    const auto snapshot = timeline.takeSnapshot();
    ASSERT_TRUE(snapshot.speakers.contains(1));
    timeline.removeSpeaker(1, false);
    timeline.rollback(snapshot, false);
    // The snapshot does hold a speaker for slot 1, but rollback fills only speaker objects that
    // are still in place. Constructing from a snapshot, tested next, does create them.
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineSnapshots, RestoringMakesNewSpeakersOnlyWhenSegmentsAreStored) {
    DiarizerTimeline source(fourSlots());
    source.addPredictions(frames({frameWith({1, 3}), frameWith({3})}), frameWith({1}));
    source.upsertSpeaker("Kestrel", 3);
    const auto snapshot = source.takeSnapshot();

    DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{fourSlots(), snapshot});
    EXPECT_EQ(restored.takeSnapshot(), snapshot);
    const auto speakers = restored.speakers();
    ASSERT_EQ(speakers.size(), 2u);
    // The snapshots compare equal although the speaker ids differ, so an id can't be used to match
    // a speaker across a restore.
    EXPECT_NE(speakers.at(3)->id(), source.speakers().at(3)->id());
    EXPECT_EQ(speakers.at(3)->name(), "Kestrel");

    auto bare = fourSlots();
    bare.storeSegments = false;
    DiarizerTimeline withoutSpeakers(snapshot, bare);
    // With storeSegments off, the snapshot's speakers are left out, while cursor and predictions
    // are still taken over.
    EXPECT_TRUE(withoutSpeakers.speakers().empty());
    EXPECT_EQ(withoutSpeakers.numFinalizedFrames(), 2);
    EXPECT_EQ(withoutSpeakers.finalizedPredictions(), snapshot.finalizedPredictions);
    // Tentative frames are numbered on from the finalized ones: frames 0 and 1 are final, so the
    // first tentative frame is 2.
    EXPECT_EQ(withoutSpeakers.tentativeProbability(1, 2), 0.9f);
}

TEST(DiarizerTimelineSnapshots, ASnapshotThatDoesNotFitIsRefusedAndChangesNothing) {
    DiarizerTimeline two(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    two.addPredictions({0.9f, 0.1f, 0.2f, 0.1f}, {});
    const auto ofTwoSlots = two.takeSnapshot();

    DiarizerTimeline four(fourSlots());
    four.addPredictions(frames({frameWith({2}), frameWith({2})}), frameWith({2}));
    const auto before = four.takeSnapshot();
    using Kind = sonwright::DiarizerTimelineErrorKind;
    EXPECT_THAT(
        [&] { four.rollback(ofTwoSlots, false); },
        ThrowsKind<DiarizerTimelineError>(
            Kind::mismatchedSnapshot,
            testsupport::WhatIs(testing::HasSubstr("holds the state of 2 speaker slots, the configuration has 4"))));
    // The constructor applies the same check as rollback, so a two-slot snapshot can't enter
    // through either way.
    EXPECT_THAT([&] { DiarizerTimeline restored(ofTwoSlots, fourSlots()); },
                ThrowsKind<DiarizerTimelineError>(Kind::mismatchedSnapshot));

    // One value more makes 9, which is not a whole number of four-slot frames. Each edit below
    // starts again from the good snapshot, so a refusal has a single cause.
    auto edited = before;
    edited.finalizedPredictions.push_back(0.5f);
    EXPECT_THAT([&] { four.rollback(edited, true); },
                ThrowsKind<DiarizerTimelineError>(Kind::misalignedFinalizedPredictions));
    edited = before;
    // The snapshot stores 2 frames but now claims to have counted 1. The cursor may run ahead of
    // the stored frames when old ones are dropped, but never behind them.
    edited.numFinalizedFrames = 1;
    EXPECT_THAT([&] { four.rollback(edited, true); }, ThrowsKind<DiarizerTimelineError>(Kind::mismatchedSnapshot));
    edited = before;
    // Slot 7 doesn't exist in a timeline of four slots.
    edited.speakers.emplace(7, DiarizerSpeaker::Snapshot{.index = 7});
    EXPECT_THAT([&] { four.rollback(edited, true); }, ThrowsKind<DiarizerTimelineError>(Kind::mismatchedSnapshot));
    // The checks must all come before the first change; otherwise one of the four refused
    // rollbacks would show here.
    EXPECT_EQ(four.takeSnapshot(), before);
}

TEST(DiarizerTimelineSlots, ASpeakerPlacedInARunningSlotCanTakeOverItsSegment) {
    // Slot 1 speaks from frame 2 on; the old speaker's last (tentative) segment is that run's.
    auto running = [] {
        auto timeline = std::make_unique<DiarizerTimeline>(fourSlots());
        // Slot 1 gets [0, 1) finalized and [2, 4) tentative: the second run starts in finalized
        // frame 2 and goes on through tentative frame 3, so it is still open.
        timeline->addPredictions(frames({frameWith({1}), frameWith({}), frameWith({1})}), frameWith({1}));
        return timeline;
    };

    auto timeline = running();
    const auto old = timeline->speakers().at(1);
    ASSERT_EQ(old->tentativeSegmentCount(), 1);
    const auto runSegment = old->lastSegment();
    auto kestrel = std::make_shared<DiarizerSpeaker>("K", 0, "Kestrel");
    EXPECT_EQ(timeline->upsertSpeaker(kestrel, 1, true), kestrel);
    // The speaker was built with index 0; placing it in a slot overwrites that with the slot's
    // number.
    EXPECT_EQ(kestrel->index(), 1);
    EXPECT_EQ(timeline->speakers().at(1), kestrel);
    ASSERT_EQ(kestrel->tentativeSegmentCount(), 1);
    // The same id shows that the segment was moved, not made anew, and the old speaker no longer
    // has it.
    EXPECT_EQ(kestrel->tentativeSegments()[0].id, runSegment->id);
    EXPECT_EQ(old->tentativeSegmentCount(), 0);
    EXPECT_EQ(old->finalizedSegmentCount(), 1) << "the earlier run's segment stays with the old speaker";
    // The run goes on for the new speaker.
    const auto next = timeline->addPredictions(frames({frameWith({1}), frameWith({})}), {});
    ASSERT_EQ(next.finalizedSegments.size(), 1u);
    // The slot's run state survived the change of speaker: it began at frame 2, and the silence in
    // frame 4 ends it as [2, 4).
    EXPECT_EQ(next.finalizedSegments[0].startFrame, 2);
    EXPECT_EQ(next.finalizedSegments[0].endFrame, 4);
    EXPECT_EQ(kestrel->finalizedSegmentCount(), 1);

    auto fresh = running();
    const auto kept = fresh->speakers().at(1);
    auto plover = std::make_shared<DiarizerSpeaker>("P", 0, "Plover");
    EXPECT_EQ(fresh->upsertSpeaker(plover, 1, false), plover);
    // With the flag off, the provisional segment stays with the replaced speaker and the new one
    // starts empty.
    EXPECT_EQ(kept->tentativeSegmentCount(), 1);
    EXPECT_FALSE(plover->hasSegments());
    // The slot starts afresh: the run restarts at the next onset.
    const auto restarted = fresh->addPredictions(frames({frameWith({1}), frameWith({})}), {});
    ASSERT_EQ(restarted.finalizedSegments.size(), 1u);
    // The cursor was at 3 and frame 3 speaks, so the new run starts there. The part from frame 2
    // is forgotten.
    EXPECT_EQ(restarted.finalizedSegments[0].startFrame, 3);

    EXPECT_FALSE(fresh->upsertSpeaker(nullptr, 2, false));
    EXPECT_FALSE(fresh->upsertSpeaker(std::make_shared<DiarizerSpeaker>("X", 0), 4, false));
    // One object in one slot only.
    EXPECT_EQ(fresh->upsertSpeaker(plover, 3, true), plover);
    // Placing a speaker that already sits in slot 1 into slot 3 moves it: slot 1 is left empty and
    // the index follows.
    EXPECT_FALSE(fresh->speakers().contains(1));
    EXPECT_EQ(plover->index(), 3);
}

TEST(DiarizerTimelineSlots, RemovingASpeakerCanClearTheSlotState) {
    auto speaking = [] {
        auto timeline = std::make_unique<DiarizerTimeline>(fourSlots());
        // Both frames are finalized and speaking, so the run is still open at the cursor and shows
        // as tentative [0, 2).
        timeline->addPredictions(frames({frameWith({1}), frameWith({1})}), {});
        return timeline;
    };
    const auto silence = frames({frameWith({}), frameWith({})});

    auto timeline = speaking();
    const auto before = timeline->takeSnapshot();
    // A slot out of range gives null and changes nothing, even when clearing is asked for.
    EXPECT_FALSE(timeline->removeSpeaker(-1, true));
    EXPECT_FALSE(timeline->removeSpeaker(4, true));
    EXPECT_EQ(timeline->takeSnapshot(), before);

    const auto removed = timeline->removeSpeaker(1, false);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->tentativeSegmentCount(), 1);
    EXPECT_TRUE(timeline->speakers().empty());
    // The slot is empty now, but clearing still forgets the run in progress.
    EXPECT_FALSE(timeline->removeSpeaker(1, true));
    // The null returned just above means only that no speaker was there; the clearing still
    // happened. Otherwise this silence would close the run, emit [0, 2) and create a speaker for
    // it.
    const auto cleared = timeline->addPredictions(silence, {});
    EXPECT_TRUE(cleared.finalizedSegments.empty());
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(removed->tentativeSegmentCount(), 1) << "a removed speaker is no longer updated";

    // Without clearing, the run goes on and its segment gets a new speaker.
    auto kept = speaking();
    kept->removeSpeaker(1, false);
    const auto ended = kept->addPredictions(silence, {});
    ASSERT_EQ(ended.finalizedSegments.size(), 1u);
    EXPECT_EQ(ended.finalizedSegments[0].startFrame, 0);
    // The silence begins at frame 2, so the run that began before the removal closes as [0, 2).
    EXPECT_EQ(ended.finalizedSegments[0].endFrame, 2);
    EXPECT_TRUE(kept->speakers().contains(1));
}

}  // namespace

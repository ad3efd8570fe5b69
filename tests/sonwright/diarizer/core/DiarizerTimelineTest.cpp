/*
 * Checks how per-frame speaker probabilities become segments and how the timeline keeps, finalizes
 * and discards them. A table of cases drives the segmentation: each step feeds finalized and
 * tentative values and compares both returned lists. The other tests follow the same values into
 * the speakers, the stored frames and the cursor. The cursor counts finalized frames since the
 * start or the last reset, even those no longer stored. Misaligned input and unusable
 * configurations must be refused before the state changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using sonwright::DiarizerActivityType;
using sonwright::DiarizerChunkResult;
using sonwright::DiarizerSegment;
using sonwright::DiarizerTimeline;
using sonwright::DiarizerTimelineConfig;
using sonwright::DiarizerTimelineError;
using TimelineErrorKind = sonwright::DiarizerTimelineErrorKind;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A segment as the tables write it: slot, [start, end), activity.
struct Expected {
    std::int64_t slot, start, end;
    float activity;
};

void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Expected>& expected, bool finalized,
                    const std::string& what) {
    SCOPED_TRACE(what);
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the caller still goes
    // on to its next check.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot);
        EXPECT_EQ(actual[i].startFrame, expected[i].start);
        EXPECT_EQ(actual[i].endFrame, expected[i].end);
        // Activity is an average, so it is compared with a tolerance, while the frame bounds must
        // match exactly.
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-5);
        EXPECT_EQ(actual[i].isFinalized, finalized);
    }
}

// One addPredictions call with its expected answer. The finalized list holds just what became
// final in this step; the tentative list is the full provisional picture after it, so a segment
// still pending is listed again.
struct Step {
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::vector<Expected> expectFinalized;
    std::vector<Expected> expectTentative;
};

struct SegmentationCase {
    std::string name;
    DiarizerTimelineConfig config;
    std::vector<Step> steps;
    // Counts finalized frames over the steps together; tentative ones don't move the cursor.
    std::int64_t cursorAfter;
};

class DiarizerTimelineSegmentation : public testing::TestWithParam<SegmentationCase> {};

TEST_P(DiarizerTimelineSegmentation, EachStepReturnsWhatBecameFinalAndTheProvisionalPicture) {
    const auto& row = GetParam();
    // One timeline lives through the steps of a case, so an open run or a pending segment carries
    // over from step to step.
    DiarizerTimeline timeline(row.config);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const auto& step = row.steps[i];
        const auto update = timeline.addPredictions(step.finalized, step.tentative);
        const std::string where = "step " + std::to_string(i);
        expectSegments(update.finalizedSegments, step.expectFinalized, true, where + " finalized");
        expectSegments(update.tentativeSegments, step.expectTentative, false, where + " tentative");
        // The result hands back the values it was given. The comparison has to treat NaN as equal
        // to NaN, since one case feeds it.
        EXPECT_THAT(update.chunkResult.finalizedPredictions,
                    testing::Pointwise(testing::NanSensitiveFloatEq(), step.finalized));
        EXPECT_THAT(update.chunkResult.tentativePredictions,
                    testing::Pointwise(testing::NanSensitiveFloatEq(), step.tentative));
    }
    EXPECT_EQ(timeline.numFinalizedFrames(), row.cursorAfter);
}

// With one slot, a value is a frame, so positions in the tables below are frame numbers.
DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaultConfig(1, 0.08f); }

// Works on its own copy of the configuration, so a table row can state just what it changes.
DiarizerTimelineConfig with(DiarizerTimelineConfig config, auto change) {
    change(config);
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizerTimelineSegmentation,
    testing::Values(
        SegmentationCase{"TentativeSegmentIsEmittedAgainAsFinalizedWithANewId",
                         oneSlot(),
                         {{{0.1f, 0.9f, 0.8f, 0.2f, 0.7f}, {0.9f, 0.3f}, {{0, 1, 3, 0.85f}}, {{0, 4, 6, 0.8f}}},
                          {{0.9f, 0.3f}, {}, {{0, 4, 6, 0.8f}}, {}}},
                         7},
        SegmentationCase{"MinFramesOffReopensThePendingSegment",
                         with(oneSlot(), [](auto& c) { c.minFramesOff = 2; }),
                         {{{0.1f, 0.9f, 0.8f, 0.2f, 0.7f}, {0.9f, 0.3f}, {}, {{0, 1, 6, 0.825f}}},
                          {{0.9f, 0.3f}, {}, {}, {{0, 1, 6, 0.825f}}}},
                         7},
        SegmentationCase{"PadsAndMinFramesOnHoldASegmentAtTheHorizon",
                         with(oneSlot(),
                              [](auto& c) {
                                  // The run in frames 4 to 6 is padded by one frame on each side
                                  // and becomes [3, 8); the mean stays 0.9, as padding adds no
                                  // values. It is still provisional after 10 frames and becomes
                                  // final with the eleventh.
                                  c.onsetPadFrames = 1;
                                  c.offsetPadFrames = 1;
                                  // The minimum applies to the run before padding: frame 1 alone
                                  // is too short and is dropped, although its padded form [0, 3)
                                  // would be long enough.
                                  c.minFramesOn = 2;
                              }),
                         {{{0.1f, 0.9f, 0.2f, 0.1f, 0.9f, 0.9f, 0.9f, 0.2f, 0.1f, 0.1f}, {}, {}, {{0, 3, 8, 0.9f}}},
                          {{0.1f}, {}, {{0, 3, 8, 0.9f}}, {}}},
                         11},
        SegmentationCase{"HysteresisBetweenOnsetAndOffset",
                         with(oneSlot(),
                              [](auto& c) {
                                  // A run starts only above the onset and ends only below the
                                  // offset. 0.7 starts one at frame 1, 0.45 and 0.4 keep it going,
                                  // and 0.39 ends it as [1, 4). Then 0.6 merely equals the onset
                                  // and starts nothing, so the next run starts with 0.61 at frame
                                  // 6.
                                  c.onsetThreshold = 0.6f;
                                  c.offsetThreshold = 0.4f;
                              }),
                         {{{0.5f, 0.7f, 0.45f, 0.4f, 0.39f, 0.6f, 0.61f},
                           {},
                           {{0, 1, 4, (0.7f + 0.45f + 0.4f) / 3}},
                           {{0, 6, 7, 0.61f}}}},
                         7},
        SegmentationCase{
            "ValuesAtTheThresholds", oneSlot(), {{{0.5f, 0.51f, 0.5f, 0.49f}, {}, {{0, 1, 3, 0.505f}}, {}}}, 4},
        SegmentationCase{"SlotsComeOutInSlotOrder",
                         DiarizerTimelineConfig::defaultConfig(2, 0.08f),
                         {{{0.9f, 0.1f, 0.9f, 0.6f, 0.5f, 0.6f, 0.2f, 0.2f},
                           {0.9f, 0.9f},
                           {{0, 0, 3, (0.9f + 0.9f + 0.5f) / 3}, {1, 1, 3, 0.6f}},
                           {{0, 4, 5, 0.9f}, {1, 4, 5, 0.9f}}}},
                         4},
        SegmentationCase{"LogitsActivityIsTheMeanLogOdds",
                         with(oneSlot(), [](auto& c) { c.activityType = DiarizerActivityType::logits; }),
                         {{{0.9f, 0.9f, 0.1f}, {}, {{0, 0, 2, std::log(9.0f)}}, {}}},
                         3},
        SegmentationCase{"NanEndsARunAndNeverStartsOne",
                         oneSlot(),
                         {{{0.9f, nan, nan, 0.9f, 0.2f}, {}, {{0, 0, 1, 0.9f}, {0, 3, 4, 0.9f}}, {}}},
                         5},
        SegmentationCase{"EmptyArraysRepeatThePendingSegmentAndTheOpenRun",
                         with(DiarizerTimelineConfig::defaultConfig(2, 0.08f), [](auto& c) { c.minFramesOff = 2; }),
                         {{{0.9f, 0.1f, 0.9f, 0.1f, 0.2f, 0.9f}, {}, {}, {{0, 0, 2, 0.9f}, {1, 2, 3, 0.9f}}},
                          {{}, {}, {}, {{0, 0, 2, 0.9f}, {1, 2, 3, 0.9f}}}},
                         3},
        SegmentationCase{"ShortRunInsideABridgedGapLeavesThePendingSegmentAsItWas",
                         with(oneSlot(),
                              [](auto& c) {
                                  // Frame 3 speaks after a gap of one frame, less than the 3
                                  // needed to separate segments, but its run of one frame is
                                  // itself too short. The pending [0, 2) must therefore keep both
                                  // its end and its mean of 0.9, without the 0.8. The five quiet
                                  // frames after it make it final.
                                  c.minFramesOn = 2;
                                  c.minFramesOff = 3;
                              }),
                         {{{0.9f, 0.9f, 0.1f, 0.8f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 2, 0.9f}}, {}}},
                         9}),
    [](const testing::TestParamInfo<SegmentationCase>& param) { return param.param.name; });

// Follows the first table case into the speaker: what an update returns and what the slot's
// speaker stores must agree.
TEST(DiarizerTimeline, SegmentsGoToOneSpeakerPerSlot) {
    DiarizerTimeline timeline(oneSlot());
    const auto first = timeline.addPredictions({0.1f, 0.9f, 0.8f, 0.2f, 0.7f}, {0.9f, 0.3f});
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);
    EXPECT_EQ(timeline.numFrames(), 7);
    // The duration includes tentative frames: (5 + 2) * 0.08 s = 0.56 s.
    EXPECT_FLOAT_EQ(timeline.duration(), 0.56f);
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    const auto speaker = speakers.at(0);
    EXPECT_EQ(speaker->index(), 0);
    EXPECT_FALSE(speaker->name());
    EXPECT_EQ(speaker->finalizedSegments(), std::vector<DiarizerSegment>{first.finalizedSegments});
    EXPECT_EQ(speaker->tentativeSegments(), std::vector<DiarizerSegment>{first.tentativeSegments});
    // The id is checked on its own: the stored provisional segment carries the same one as the
    // returned segment.
    EXPECT_EQ(speaker->tentativeSegments()[0].id, first.tentativeSegments[0].id);

    const auto second = timeline.addPredictions({0.9f, 0.3f}, {});
    ASSERT_EQ(second.finalizedSegments.size(), 1u);
    // Frames 5 and 6 arrive again as finalized and the run is emitted as a new segment, so an id
    // remembered from a provisional segment doesn't identify the final one.
    EXPECT_NE(second.finalizedSegments[0].id, first.tentativeSegments[0].id);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    // The speaker now holds [1, 3) and [4, 6), and the provisional copy of the second is gone.
    EXPECT_EQ(speaker->finalizedSegmentCount(), 2);
    EXPECT_EQ(timeline.speakers().at(0), speaker);
}

TEST(DiarizerTimeline, PredictionsThatAreNotWholeFramesChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Two finalized frames and one tentative frame with each slot speaking, so the state to
    // protect includes open runs and provisional segments.
    timeline.addPredictions(std::vector<float>(8, 0.9f), std::vector<float>(4, 0.9f));
    const auto before = timeline.takeSnapshot();

    EXPECT_THAT([&] { timeline.addPredictions(std::vector<float>(7, 0.9f), {}); },
                ThrowsKind<DiarizerTimelineError>(
                    TimelineErrorKind::misalignedFinalizedPredictions, ErrorProperty(&DiarizerTimelineError::count, 7),
                    ErrorProperty(&DiarizerTimelineError::numSpeakers, 4),
                    WhatIs("The number of finalized predictions (7) isn't a multiple of the speaker count (4).")));
    // The finalized half is valid here, so both arrays must be checked before either is ingested.
    EXPECT_THAT([&] { timeline.addPredictions(std::vector<float>(8, 0.9f), std::vector<float>(6, 0.9f)); },
                ThrowsKind<DiarizerTimelineError>(
                    TimelineErrorKind::misalignedTentativePredictions,
                    WhatIs("The number of tentative predictions (6) isn't a multiple of the speaker count (4).")));
    // rebuild replaces the history, so it too must check its input before dropping what is there.
    EXPECT_THAT([&] { timeline.rebuild(std::vector<float>(5, 0.9f), {}, false, true); },
                ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::misalignedFinalizedPredictions));
    // A chunk whose stated frame count disagrees with its values would move the cursor away
    // from the stored frames.
    DiarizerChunkResult misstated{.finalizedPredictions = std::vector<float>(8, 0.1f),
                                  .finalizedFrameCount = 3,
                                  .tentativePredictions = {},
                                  .tentativeFrameCount = 0};
    EXPECT_THAT([&] { timeline.addChunk(misstated); },
                ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::misalignedFinalizedPredictions,
                                                  ErrorProperty(&DiarizerTimelineError::statedFrameCount, 3)));
    // The finalized part is now right, 8 / 4 = 2 frames, which leaves the claim of one tentative
    // frame without values as the sole cause.
    misstated.finalizedFrameCount = 2;
    misstated.tentativeFrameCount = 1;
    EXPECT_THAT([&] { timeline.addChunk(misstated); },
                ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::misalignedTentativePredictions));

    EXPECT_EQ(timeline.takeSnapshot(), before);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);

    misstated.tentativeFrameCount = 0;
    misstated.startFrame = 999;  // not consulted: frames follow the cursor
    const auto update = timeline.addChunk(misstated);
    // The given start frame is handed back unchanged, while the two frames themselves land at 2
    // and 3.
    EXPECT_EQ(update.chunkResult.startFrame, 999);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.probability(0, 3), 0.1f);
}

TEST(DiarizerTimeline, ConfigurationsItCannotUseAreRefused) {
    EXPECT_THAT([] { DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(0, 0.08f)); },
                ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::invalidConfiguration,
                                                  ErrorProperty(&DiarizerTimelineError::field, "numSpeakers")));
    // The constructor that takes predictions checks the configuration as well, although the
    // predictions themselves would fit.
    EXPECT_THAT([] { DiarizerTimeline timeline({0.9f}, DiarizerTimelineConfig{.maxStoredFrames = -3}, true); },
                ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::invalidConfiguration,
                                                  ErrorProperty(&DiarizerTimelineError::field, "maxStoredFrames")));
}

TEST(DiarizerTimeline, MaxStoredFramesKeepsTheNewestFrames) {
    auto config = DiarizerTimelineConfig::defaultConfig(3, 0.08f);
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    std::vector<float> values;
    // Gives value 0.01 * (3 * frame + slot), so a value shows where it came from. They all stay
    // far below the threshold.
    for (int i = 0; i < 15; ++i) values.push_back(0.01f * static_cast<float>(i));
    timeline.addPredictions(std::vector<float>(values.begin(), values.begin() + 6), {});
    timeline.addPredictions(std::vector<float>(values.begin() + 6, values.end()), {0.7f, 0.8f, 0.9f});
    // Five frames went in and two are kept, which makes 2 * 3 = 6 values for frames 3 and 4. The
    // cursor still says 5, so lookups must allow for the dropped frames.
    EXPECT_EQ(timeline.finalizedPredictions().size(), 6u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 2)));
    // Frame 3, slot 0 is value 3 * 3 + 0 = 9; frame 4, slot 2 is value 4 * 3 + 2 = 14.
    EXPECT_EQ(timeline.probability(0, 3), values[9]);
    EXPECT_EQ(timeline.probability(2, 4), values[14]);
    EXPECT_TRUE(std::isnan(timeline.probability(3, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 4)));
    // Frame 5 is tentative, so the finalized lookup answers NaN for it, and the tentative lookup
    // below does the same for finalized frame 4. Neither throws for a slot or frame out of range.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));
    EXPECT_EQ(timeline.tentativeProbability(1, 5), 0.8f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 4)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 6)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(3, 5)));

    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    const auto update = none.addPredictions({0.9f, 0.1f, 0.1f, 0.2f, 0.1f, 0.1f}, {});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 2);
    // Segmentation works on the incoming values, not on stored ones, so slot 0's run in frame 0 is
    // still found when nothing is kept.
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_TRUE(std::isnan(none.probability(0, 0)));
    none.addPredictions({}, {0.9f, 0.9f, 0.9f});
    none.finalize();
    EXPECT_TRUE(none.finalizedPredictions().empty());
    // finalize() respects the limit as well: the tentative frame moves the cursor from 2 to 3 but
    // is not stored.
    EXPECT_EQ(none.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, WithoutStoringSegmentsNoSpeakerIsCreated) {
    auto config = oneSlot();
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.1f, 0.9f, 0.8f, 0.2f, 0.7f}, {0.9f, 0.3f});
    // The update is the one place these segments appear, as no speaker is there to hold them.
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimeline, FinalizeMakesTheProvisionalSegmentsFinalAsTheyAre) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    // Slot 0 gets [0, 1) finalized and [2, 4) tentative; slot 1 speaks only in the tentative
    // frames and gets just [2, 4).
    timeline.addPredictions({0.9f, 0.1f, 0.2f, 0.1f}, {0.9f, 0.9f, 0.9f, 0.9f});
    const auto provisional = timeline.speakers().at(1)->tentativeSegments();
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    // The two tentative frames join the two finalized ones: 4 frames of 2 slots, so 8 values.
    EXPECT_EQ(timeline.finalizedPredictions().size(), 8u);
    EXPECT_EQ(timeline.probability(1, 3), 0.9f);
    const auto slot0 = timeline.speakers().at(0);
    ASSERT_EQ(slot0->finalizedSegmentCount(), 2);
    EXPECT_TRUE(slot0->finalizedSegments()[0].isFinalized);
    // The segment moves between the lists without being rewritten and keeps its flag at false.
    // After finalize(), the list a segment is in tells that it is final, not isFinalized.
    EXPECT_FALSE(slot0->finalizedSegments()[1].isFinalized);
    EXPECT_EQ(slot0->finalizedSegments()[1].startFrame, 2);
    EXPECT_EQ(slot0->finalizedSegments()[1].endFrame, 4);
    // The id stays too, unlike when the frames arrive again through addPredictions and a new
    // segment is made.
    EXPECT_EQ(timeline.speakers().at(1)->finalizedSegments()[0].id, provisional[0].id);
    EXPECT_EQ(slot0->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimeline, ResetsKeepSpeakersByFlagOrPredicate) {
    auto fill = [](DiarizerTimeline& timeline) {
        // Each of the three slots speaks in frame 0, is quiet in frame 1 and speaks in tentative
        // frame 2, so a reset has finalized and provisional segments to clear.
        timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f}, {0.9f, 0.9f, 0.9f});
        timeline.upsertSpeaker("Kestrel", 1);
    };
    const auto fresh = DiarizerTimeline(DiarizerTimelineConfig::defaultConfig(3, 0.08f)).takeSnapshot();

    DiarizerTimeline keeping(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    fill(keeping);
    const auto kept = keeping.speakers();
    keeping.reset(true);
    // Compares the objects themselves: a reset that keeps speakers leaves the same ones in their
    // slots and empties their segment lists.
    EXPECT_EQ(keeping.speakers(), kept);
    EXPECT_EQ(kept.at(1)->name(), "Kestrel");
    EXPECT_FALSE(keeping.hasSegments());
    EXPECT_EQ(keeping.takeSnapshot().numFinalizedFrames, 0);
    DiarizerTimeline::Snapshot withoutSpeakers = keeping.takeSnapshot();
    // The kept speakers are the one permitted difference from a new timeline. With them taken out,
    // a leftover run or stored value would still show in the comparison.
    withoutSpeakers.speakers.clear();
    EXPECT_EQ(withoutSpeakers, fresh);

    DiarizerTimeline dropping(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    fill(dropping);
    dropping.reset(false);
    EXPECT_TRUE(dropping.speakers().empty());
    EXPECT_EQ(dropping.takeSnapshot(), fresh);

    DiarizerTimeline named(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    fill(named);
    const auto kestrel = named.speakers().at(1);
    named.resetKeepingSpeakersWhere([&](const sonwright::DiarizerSpeaker& speaker) {
        // The predicate may read the timeline: no lock is held while it runs.
        return named.speakerCapacity() == 3 && speaker.name().has_value();
    });
    // Only slot 1 was given a name, so the predicate drops slots 0 and 2.
    ASSERT_EQ(named.speakers().size(), 1u);
    EXPECT_EQ(named.speakers().at(1), kestrel);
    EXPECT_FALSE(kestrel->hasSegments());
    EXPECT_EQ(named.numFrames(), 0);

    DiarizerTimeline refused(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    fill(refused);
    const auto before = refused.takeSnapshot();
    // The predicate has to be asked before anything is cleared, or its exception would leave the
    // timeline half reset.
    EXPECT_THROW(refused.resetKeepingSpeakersWhere([](const auto&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(refused.takeSnapshot(), before);
}

TEST(DiarizerTimeline, ConstructorsFromPredictionsRebuildInOneStep) {
    const auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    // With the last argument false the timeline stays open: the two tentative frames remain
    // tentative and [4, 6) is still provisional.
    DiarizerTimeline open({0.1f, 0.9f, 0.8f, 0.2f, 0.7f}, {0.9f, 0.3f}, config, false);
    EXPECT_EQ(open.numFinalizedFrames(), 5);
    EXPECT_EQ(open.numTentativeFrames(), 2);
    EXPECT_EQ(open.speakers().at(0)->tentativeSegmentCount(), 1);

    // The same seven values, now given as finalized, yield [1, 3) and [4, 6) as final segments,
    // with nothing tentative left.
    DiarizerTimeline complete({0.1f, 0.9f, 0.8f, 0.2f, 0.7f, 0.9f, 0.3f}, config, true);
    EXPECT_EQ(complete.numFinalizedFrames(), 7);
    EXPECT_EQ(complete.numTentativeFrames(), 0);
    const auto segments = complete.speakers().at(0)->finalizedSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].startFrame, 4);
    EXPECT_EQ(segments[1].endFrame, 6);

    EXPECT_THAT(
        [&] {
            // Three values are not whole frames of two slots, so construction itself throws and no
            // object comes into being.
            DiarizerTimeline bad({0.9f, 0.9f, 0.9f}, DiarizerTimelineConfig::defaultConfig(2, 0.08f), true);
        },
        ThrowsKind<DiarizerTimelineError>(TimelineErrorKind::misalignedFinalizedPredictions));

    // rebuild replaces the history and returns the update of that single step.
    open.upsertSpeaker("Kestrel", 0);
    // The third argument keeps the speakers and the fourth leaves the timeline open. Frame numbers
    // start again at 0, so the speaking frame followed by a quiet one gives [0, 1).
    const auto update = open.rebuild({0.9f, 0.2f}, {0.9f}, true, false);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 2);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 1);
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].endFrame, 1);
    EXPECT_EQ(open.numFrames(), 3);
    EXPECT_EQ(open.speakers().at(0)->name(), "Kestrel");
    // The speaker kept its name but lost the segments of the old history, so just the new [0, 1)
    // counts as finalized.
    EXPECT_EQ(open.speakers().at(0)->finalizedSegmentCount(), 1);
}

}  // namespace

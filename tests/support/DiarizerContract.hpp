#pragma once
// The contract every diarizer adopting sonwright::Diarizer keeps, as one typed test suite
// that each adopter's tests instantiate with a traits type:
//
//     struct MyDiarizerTraits {
//         using Adopter = MyDiarizer;
//         static std::unique_ptr<Adopter> make();            // created, models not loaded
//         static void load(Adopter&);                        // loads its models
//         // Samples at the adopter's target rate that it hears as the voice of `slot` (an
//         // index below its numSpeakers()), or as silence.
//         static std::vector<float> voice(std::int64_t slot, double seconds);
//         static std::vector<float> silence(double seconds);
//         // Makes the adopter's next model step hand the timeline predictions it must refuse
//         // (for instance a model whose output misses one value, or, for an adopter whose
//         // timeline the caller may replace, a timeline of another speaker count put in).
//         static void refuseNextStep(Adopter&);
//     };
//
// Two optional members describe adopters whose documented behaviour differs:
//   static constexpr bool queuesAudioBeforeLoading = true;  // addAudio works without models;
//                                                            // processing fails instead
//   static constexpr bool refusesNoStep = true;              // every step holds whole frames by
//                                                            // construction: no refusal to provoke
//     INSTANTIATE_TYPED_TEST_SUITE_P(MyDiarizer, DiarizerContract, ::testing::Types<MyDiarizerTraits>);

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "sonwright/diarizer/core/Diarizer.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"

namespace testsupport {

template <class Traits>
class DiarizerContract : public ::testing::Test {
protected:
    using Adopter = typename Traits::Adopter;

    std::unique_ptr<Adopter> loaded() {
        auto adopter = Traits::make();
        Traits::load(*adopter);
        return adopter;
    }

    static std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
        std::vector<float> samples;
        for (const auto& part : parts) samples.insert(samples.end(), part.begin(), part.end());
        return samples;
    }

    // Every segment of every speaker, finalized and tentative.
    static std::size_t segmentsIn(sonwright::DiarizerTimeline& timeline) {
        std::size_t count = 0;
        for (const auto& [slot, speaker] : timeline.speakers())
            count += static_cast<std::size_t>(speaker->segmentCount());
        return count;
    }
};

TYPED_TEST_SUITE_P(DiarizerContract);

TYPED_TEST_P(DiarizerContract, AvailableOnlyWhileItsModelsAreLoaded) {
    auto adopter = TypeParam::make();
    EXPECT_FALSE(adopter->isAvailable());
    const auto speech = TypeParam::voice(0, 1.0);
    if constexpr (requires { TypeParam::queuesAudioBeforeLoading; }) {
        EXPECT_NO_THROW(adopter->addAudio(speech, std::nullopt));
        EXPECT_ANY_THROW(adopter->process());
    } else {
        EXPECT_ANY_THROW(adopter->addAudio(speech, std::nullopt));
    }
    EXPECT_ANY_THROW(adopter->process(speech, std::nullopt));

    TypeParam::load(*adopter);
    EXPECT_TRUE(adopter->isAvailable());
    ASSERT_TRUE(adopter->targetSampleRate());
    ASSERT_TRUE(adopter->numSpeakers());
    EXPECT_EQ(*adopter->numSpeakers(), adopter->timeline().config().numSpeakers);
    ASSERT_TRUE(adopter->modelFrameHz());
    EXPECT_NEAR(1.0 / *adopter->modelFrameHz(), adopter->timeline().config().frameDurationSeconds, 1e-6);
    EXPECT_NO_THROW(adopter->addAudio({}, std::nullopt)) << "an empty collection does nothing";

    adopter->cleanup();
    EXPECT_FALSE(adopter->isAvailable());
    EXPECT_ANY_THROW(adopter->process(speech, std::nullopt));
    EXPECT_FALSE(adopter->timeline().hasSegments());
}

TYPED_TEST_P(DiarizerContract, StreamedAudioReachesTheTimelineStepByStep) {
    auto adopter = this->loaded();
    auto& timeline = adopter->timeline();
    const auto first = adopter->process(TypeParam::voice(1, 2.0), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_GT(adopter->numFramesProcessed(), 0);
    EXPECT_TRUE(timeline.hasSegments());
    EXPECT_FALSE(adopter->process()) << "no queued audio: no new frame";

    const auto framesBefore = timeline.numFinalizedFrames();
    const auto second = adopter->process(TypeParam::silence(1.0), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkResult.startFrame, framesBefore);
}

TYPED_TEST_P(DiarizerContract, ResetRemovesEverySpeakerAndKeepsTheTimelineObject) {
    auto adopter = this->loaded();
    auto* const timeline = &adopter->timeline();
    ASSERT_TRUE(adopter->enrollSpeaker(TypeParam::voice(1, 2.0), std::nullopt, "Kestrel", false));
    adopter->process(TypeParam::voice(2, 2.0), std::nullopt);
    ASSERT_FALSE(timeline->speakers().empty());

    adopter->reset();
    EXPECT_EQ(&adopter->timeline(), timeline);
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(adopter->numFramesProcessed(), 0);
    EXPECT_TRUE(adopter->isAvailable()) << "the models stay loaded";
    // 1.5 s: more than one model step with its look-ahead for every adopter.
    EXPECT_TRUE(adopter->process(TypeParam::voice(0, 1.5), std::nullopt));
}

TYPED_TEST_P(DiarizerContract, FinalizeSessionReturnsNothingOnARepeat) {
    auto adopter = this->loaded();
    // Queued and never processed: the end of the session must process it.
    adopter->addAudio(TypeParam::voice(3, 1.5), std::nullopt);
    const auto last = adopter->finalizeSession();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->finalizedSegments.empty());
    EXPECT_EQ(adopter->timeline().numTentativeFrames(), 0);
    for (const auto& [slot, speaker] : adopter->timeline().speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    const auto frames = adopter->timeline().numFrames();

    EXPECT_FALSE(adopter->finalizeSession());
    EXPECT_FALSE(adopter->finalizeSession());
    EXPECT_EQ(adopter->timeline().numFrames(), frames);

    adopter->reset();
    adopter->addAudio(TypeParam::voice(0, 1.5), std::nullopt);
    EXPECT_TRUE(adopter->finalizeSession()) << "a new session after the reset";
}

TYPED_TEST_P(DiarizerContract, EnrollmentNamesTheDominantSlotAndLeavesNothingOfTheSample) {
    auto adopter = this->loaded();
    auto& timeline = adopter->timeline();
    adopter->process(TypeParam::voice(0, 2.0), std::nullopt);  // earlier audio, reset by the enrollment

    const auto sample = this->joined({TypeParam::voice(1, 0.5), TypeParam::voice(2, 2.0), TypeParam::silence(0.5)});
    const auto enrolled = adopter->enrollSpeaker(sample, std::nullopt, "Kestrel", false);
    ASSERT_TRUE(enrolled);
    EXPECT_EQ(enrolled->name(), "Kestrel");
    EXPECT_EQ(enrolled->index(), 2);
    EXPECT_EQ(timeline.speakers().at(2), enrolled);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(this->segmentsIn(timeline), 0u);
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    EXPECT_EQ(timeline.numFrames(), 0);

    // A sample without speech chooses no slot and changes nothing.
    const auto before = timeline.takeSnapshot();
    EXPECT_FALSE(adopter->enrollSpeaker(TypeParam::silence(2.0), std::nullopt, "Plover", false));
    EXPECT_EQ(timeline.takeSnapshot(), before);

    // Another name for a named slot is refused unless overwriting is asked for.
    std::shared_ptr<sonwright::DiarizerSpeaker> refused;
    try {
        refused = adopter->enrollSpeaker(TypeParam::voice(2, 2.0), std::nullopt, "Plover", false);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(refused);
    EXPECT_EQ(enrolled->name(), "Kestrel");
    EXPECT_EQ(timeline.takeSnapshot(), before);
    const auto overwritten = adopter->enrollSpeaker(TypeParam::voice(2, 2.0), std::nullopt, "Plover", true);
    ASSERT_TRUE(overwritten);
    EXPECT_EQ(overwritten, enrolled);
    EXPECT_EQ(enrolled->name(), "Plover");

    // Enrolled speakers survive a whole-recording run that keeps them.
    std::vector<std::int64_t> totals;
    auto& result =
        adopter->processComplete(TypeParam::voice(1, 2.0), std::nullopt, std::nullopt, true,
                                 [&](std::int64_t, std::int64_t total, std::int64_t) { totals.push_back(total); });
    EXPECT_EQ(&result, &timeline);
    EXPECT_EQ(timeline.speakers().at(2), enrolled);
    EXPECT_TRUE(timeline.speakers().at(1)->hasSegments());
    ASSERT_FALSE(totals.empty());
}

TYPED_TEST_P(DiarizerContract, ARefusedIngestionLeavesTheTimelineUnchanged) {
    if constexpr (requires { TypeParam::refusesNoStep; }) {
        GTEST_SKIP() << "the adopter's steps always hold whole frames";
    }
    auto adopter = this->loaded();
    adopter->process(TypeParam::voice(1, 1.0), std::nullopt);
    TypeParam::refuseNextStep(*adopter);
    // Read after refuseNextStep, which may have put in the timeline to be refused.
    auto& timeline = adopter->timeline();
    const auto before = timeline.takeSnapshot();
    const auto speakers = timeline.speakers();

    EXPECT_THROW(adopter->process(TypeParam::voice(2, 1.0), std::nullopt), sonwright::DiarizerTimelineError);
    EXPECT_EQ(timeline.takeSnapshot(), before);
    EXPECT_EQ(timeline.speakers(), speakers);
}

REGISTER_TYPED_TEST_SUITE_P(DiarizerContract, AvailableOnlyWhileItsModelsAreLoaded,
                            StreamedAudioReachesTheTimelineStepByStep,
                            ResetRemovesEverySpeakerAndKeepsTheTimelineObject, FinalizeSessionReturnsNothingOnARepeat,
                            EnrollmentNamesTheDominantSlotAndLeavesNothingOfTheSample,
                            ARefusedIngestionLeavesTheTimelineUnchanged);

}  // namespace testsupport

/*
 * Drives the LSEEND diarizer from attaching a model to cleanup, using a small bundle written to a
 * temporary folder. The fixture tests send synthetic voices and silence through streaming,
 * enrollment and whole-recording calls, then read the timeline, the session and the count of
 * frames fed to see what each call left behind. Where a call must change nothing, timeline
 * snapshots from before and after are compared. The model is shared by the whole program, while
 * each fixture test starts with its own diarizer. At the end a traits struct plugs the same
 * diarizer into the typed DiarizerContract suite.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/diarizer/lseend/LSEENDDiarizer.hpp"
#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDFeatureProvider.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "support/DiarizerContract.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinyLSEENDBundles;

// One voice detector bundle for the whole test program.
std::shared_ptr<LSEENDModel> voicesModel() {
    // The folder is declared before the model because function statics are destroyed in reverse
    // order: the model goes first, and the directory holding its bundle is removed after it.
    static const testsupport::TemporaryDirectory folder;
    static const auto model = std::make_shared<LSEENDModel>(
        TinyLSEENDBundles::write(folder.path(), "Voices", TinyLSEENDBundles::metadata(), TinyLSEENDBundles::Probs::voices),
        coreml::MLComputeUnits::cpuOnly);
    return model;
}

// Samples come at the bundle's own 8 kHz, so 0.5 seconds are 4000 of them and callers can pass
// nullopt as the source rate. The slot is the speaker index the model should answer with: a clip
// of voice(3, 1.0) enrolls as speaker 3.
std::vector<float> voice(std::int64_t slot, double seconds) {
    return TinyLSEENDBundles::voice(TinyLSEENDBundles::metadata(), slot, seconds);
}

std::vector<float> silence(double seconds) { return TinyLSEENDBundles::silence(TinyLSEENDBundles::metadata(), seconds); }

// Copies the parts end to end with no gap, so durations add up: voice(1, 0.8) and voice(3, 0.8)
// give 1.6 seconds, or 12800 samples.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> samples;
    for (const auto& part : parts) samples.insert(samples.end(), part.begin(), part.end());
    return samples;
}

// Stops at the first nonzero value. A state without arrays would also count as zero, so the test
// that uses this first asserts that a used state is not zero.
bool isZero(const LSEENDState& state) {
    for (const auto& array : state.arrays()) {
        for (const double value : testsupport::valuesOf(*array)) {
            if (value != 0.0) return false;
        }
    }
    return true;
}

class LSEENDDiarizerTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no timeline or stream state passes
    // from one test to the next; only the model is shared.
    LSEENDDiarizer diarizer_{voicesModel()};
    // Three output frames per chunk, two feature frames per output frame and 80 samples per hop:
    // 480 samples, or 60 ms at 8 kHz.
    const std::int64_t samplesPerChunk_ = 3 * 2 * 80;
};

TEST(LSEENDDiarizerUnloadedTest, EveryOperationButAnEmptyAddAudioNeedsAModel) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    // Until a model is attached the timeline has a placeholder shape of one speaker and 0.1-second
    // frames.
    EXPECT_EQ(diarizer.timeline().config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timeline().config().frameDurationSeconds, 0.1f);
    EXPECT_NO_THROW(diarizer.addAudio({}, std::nullopt));
    const auto samples = voice(0, 0.5);
    const auto notInitialized = ThrowsKind<LSEENDError>(LSEENDError::Kind::notInitialized);
    EXPECT_THAT([&] { diarizer.addAudio(samples, std::nullopt); }, notInitialized);
    EXPECT_THAT([&] { diarizer.process(); }, notInitialized);
    EXPECT_THAT([&] { diarizer.process(samples, 16000.0); }, notInitialized);
    EXPECT_THAT([&] { diarizer.finalizeSession(); }, notInitialized);
    EXPECT_THAT([&] { diarizer.enrollSpeaker(samples, std::nullopt, "Ada", false); }, notInitialized);
    EXPECT_THAT([&] { diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {}); }, notInitialized);
    // The path does not exist, so getting notInitialized and not an AudioConverterError shows that
    // the model is checked before the file is read.
    EXPECT_THAT([&] { diarizer.processComplete(std::filesystem::path("/nonexistent.wav"), std::nullopt, true, {}); },
                notInitialized);
    EXPECT_NO_THROW(diarizer.reset());
    EXPECT_NO_THROW(diarizer.cleanup());
}

TEST(LSEENDDiarizerUnloadedTest, AttachingAModelTakesItsFramesAndSpeakersAndKeepsTheRest) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.1f);
    // These two settings belong to the caller and must survive the attach, while the model
    // replaces the shape: 1 speaker becomes 4 and frames of 0.1 seconds become 0.02.
    config.onsetThreshold = 0.3f;
    config.minFramesOff = 2;
    LSEENDDiarizer diarizer(config);
    diarizer.initialize(voicesModel());
    const auto& attached = diarizer.timeline().config();
    EXPECT_EQ(attached.numSpeakers, 4);
    EXPECT_FLOAT_EQ(attached.frameDurationSeconds, 0.02f);
    EXPECT_FLOAT_EQ(attached.onsetThreshold, 0.3f);
    EXPECT_EQ(attached.minFramesOff, 2);
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    // The frame length is a float, and 0.02f widened to double lies just below 0.02, so the rate
    // is slightly over 50. A comparison with a literal 50.0 would fail.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.02f));
    EXPECT_EQ(diarizer.numSpeakers(), 4);
}

TEST_F(LSEENDDiarizerTest, TheFirstChunkLosesTheConvolutionDelayAndLaterOnesNothing) {
    const auto audio = voice(1, 1.0);
    const auto first = diarizer_.process(std::span(audio).first(static_cast<std::size_t>(samplesPerChunk_)), std::nullopt);
    EXPECT_FALSE(first) << "one chunk of audio waits for its right context";
    EXPECT_EQ(diarizer_.timeline().numFrames(), 0);

    std::vector<std::int64_t> frames;
    // Feeds one chunk of samples at a time and skips the calls that give no update. The 8000
    // samples hold 16 such pieces, the first of them fed above; the last 320 samples are left out.
    for (std::size_t at = static_cast<std::size_t>(samplesPerChunk_); at + 480 <= audio.size(); at += 480) {
        if (const auto update = diarizer_.process(std::span(audio).subspan(at, 480), std::nullopt)) {
            frames.push_back(update->chunkResult.finalizedFrameCount);
            EXPECT_EQ(update->chunkResult.tentativeFrameCount, 0);
        }
    }
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], 2) << "chunkSize − convDelay";
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], 3) << i;
    EXPECT_EQ(diarizer_.numFramesProcessed(), diarizer_.timeline().numFinalizedFrames());
    // The frames fed include the warm-up frame that the timeline never gets: after n updates the
    // model has taken 3n frames and the timeline holds 3n - 1.
    EXPECT_EQ(diarizer_.framesFedToModel(), 3 * static_cast<std::int64_t>(frames.size()));
}

TEST_F(LSEENDDiarizerTest, ASecondFinalizeChangesNothing) {
    // No process call follows, so finalizeSession itself has to run the queued audio and return
    // the resulting update.
    diarizer_.addAudio(voice(2, 0.7), std::nullopt);
    const auto last = diarizer_.finalizeSession();
    ASSERT_TRUE(last);
    const auto before = diarizer_.timeline().takeSnapshot();
    EXPECT_FALSE(diarizer_.finalizeSession());
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), before);
    // The last frames cover the end of the audio.
    EXPECT_GE(diarizer_.timeline().duration(), 0.7f);
}

TEST_F(LSEENDDiarizerTest, AWholeRecordingAfterAnEnrollmentKeepsTheEnrolledName) {
    const auto enrolled = diarizer_.enrollSpeaker(joined({voice(3, 1.0), silence(0.3)}), std::nullopt, "Ada", false);
    ASSERT_TRUE(enrolled);
    EXPECT_EQ(enrolled->index(), 3);
    std::vector<std::int64_t> chunks;
    auto& timeline = diarizer_.processComplete(joined({voice(1, 0.8), voice(3, 0.8)}), std::nullopt, std::nullopt, true,
                                               [&](std::int64_t, std::int64_t, std::int64_t steps) { chunks.push_back(steps); });
    // The timeline must still hold the very speaker object that enrollment returned, not a new one
    // in the same slot.
    EXPECT_EQ(timeline.speakers().at(3), enrolled);
    EXPECT_EQ(enrolled->name(), "Ada");
    EXPECT_TRUE(enrolled->hasSegments());
    EXPECT_TRUE(timeline.speakers().at(1)->hasSegments());
    EXPECT_GE(timeline.duration(), 1.6f);
    ASSERT_FALSE(chunks.empty());
    // The callback's third argument counts the chunks done so far, so its last value equals the
    // number of calls.
    EXPECT_EQ(chunks.back(), static_cast<std::int64_t>(chunks.size()));
}

TEST_F(LSEENDDiarizerTest, AClipWithoutSpeechOrThatCannotBeReadLeavesTimelineAndStreamExactlyAsBefore) {
    // The twin hears the same stream but never the failed clips, so any later difference between
    // the two comes from a failed enrollment.
    LSEENDDiarizer twin(voicesModel());
    // The last segment closes before the clip comes.
    const auto start = joined({voice(0, 0.6), silence(0.4)});
    diarizer_.process(start, std::nullopt);
    twin.process(start, std::nullopt);
    const auto timelineBefore = diarizer_.timeline().takeSnapshot();

    // Whatever frames the attempt fed to the model have to be taken back from the count, or it
    // would run ahead of the twin's.
    EXPECT_FALSE(diarizer_.enrollSpeaker(silence(1.0), std::nullopt, "Ada", false));
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), timelineBefore);
    EXPECT_EQ(diarizer_.framesFedToModel(), twin.framesFedToModel());

    // Nor does a clip that cannot be converted.
    EXPECT_THROW(diarizer_.enrollSpeaker(voice(1, 1.0), -8000.0, "Ada", false), AudioConverterError);
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), timelineBefore);
    EXPECT_EQ(diarizer_.framesFedToModel(), twin.framesFedToModel());

    // The stream continues as if nothing had happened: the same predictions from here on.
    const auto more = joined({voice(2, 0.5), voice(0, 0.5)});
    // Equal timelines do not yet show that the audio queues and the model state are intact.
    // Feeding both the same audio does, since leftovers of a clip would shift or change the
    // predictions.
    diarizer_.process(more, std::nullopt);
    twin.process(more, std::nullopt);
    diarizer_.finalizeSession();
    twin.finalizeSession();
    EXPECT_EQ(diarizer_.timeline().finalizedPredictions(), twin.timeline().finalizedPredictions());
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), twin.timeline().takeSnapshot());
}

TEST_F(LSEENDDiarizerTest, ASecondNameGoesToTheBestFreeSlotOrNowhere) {
    const auto kestrel = diarizer_.enrollSpeaker(joined({voice(2, 1.0), silence(0.3)}), std::nullopt, "Kestrel", false);
    ASSERT_TRUE(kestrel);
    ASSERT_EQ(kestrel->index(), 2);

    // Slot 2 speaks most but is named: the free slot that also spoke gets the name.
    const auto plover = diarizer_.enrollSpeaker(joined({voice(2, 1.5), voice(1, 0.5), silence(0.3)}), std::nullopt,
                                                "Plover", false);
    ASSERT_TRUE(plover);
    EXPECT_EQ(plover->index(), 1);
    EXPECT_EQ(kestrel->name(), "Kestrel");

    // Every slot that speaks is named: nothing is enrolled and nothing changes.
    diarizer_.process(joined({voice(0, 0.4), silence(0.4)}), std::nullopt);
    // Taken after slot 0 has spoken, so the refused attempt has a moving stream and a filled
    // timeline that it could disturb.
    const auto before = diarizer_.timeline().takeSnapshot();
    const auto frames = diarizer_.framesFedToModel();
    EXPECT_FALSE(diarizer_.enrollSpeaker(joined({voice(2, 0.8), voice(1, 0.8), silence(0.3)}), std::nullopt, "Wren",
                                         false));
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), before);
    EXPECT_EQ(diarizer_.framesFedToModel(), frames);
    EXPECT_EQ(plover->name(), "Plover");

    // Without a name every slot counts as taken; the best one loses its name.
    const auto unnamed = diarizer_.enrollSpeaker(joined({voice(1, 1.0), silence(0.3)}), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->index(), 1);
    EXPECT_FALSE(unnamed->name());
}

// The pick alone does not refuse a taken slot: with only slot 2 scored and taken it still returns
// 2. Turning a new name away when every speaking slot is named is a separate rule, covered by the
// test above.
TEST(LSEENDDiarizerEnrollmentTest, AFreeSlotBeatsATakenOneThenTheScoreThenTheLowerIndex) {
    struct Case {
        std::map<std::int64_t, float> scores;
        std::set<std::int64_t> taken;
        // Empty only when there are no scores at all; a score of zero still makes a slot a
        // candidate.
        std::optional<std::int64_t> best;
    };
    // In the case with scores 7, 2 and 2 for slots 0, 1 and 3, slot 0 is taken and drops behind
    // despite its score. Slots 1 and 3 then tie, and the lower index, 1, wins.
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt},
        {{{2, 5.0f}}, {2}, 2},
        {{{0, 1.0f}, {2, 9.0f}}, {}, 2},
        {{{0, 1.0f}, {2, 9.0f}}, {2}, 0},
        {{{0, 1.0f}, {2, 9.0f}, {3, 4.0f}}, {2}, 3},
        {{{1, 3.0f}, {3, 3.0f}}, {}, 1},
        {{{1, 3.0f}, {3, 3.0f}}, {1, 3}, 1},
        {{{0, 7.0f}, {1, 2.0f}, {3, 2.0f}}, {0}, 1},
        {{{0, 0.0f}, {1, 0.0f}}, {0}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LSEENDDiarizer::bestEnrollmentSlot(c.scores, c.taken), c.best)
            << c.scores.size() << " scores, " << c.taken.size() << " taken";
    }
}

TEST_F(LSEENDDiarizerTest, AnUnreadableFileLeavesTheDiarizerReset) {
    diarizer_.process(voice(1, 0.8), std::nullopt);
    // Without this check the zero state expected after the failure would prove nothing, because a
    // new session starts at zero too.
    ASSERT_FALSE(isZero(diarizer_.session()->takeSnapshot().state));
    testsupport::TemporaryDirectory folder;
    const auto missing = folder.path() / "missing.wav";
    // The reset stands even though the file cannot be read: a caller who catches the error finds
    // an empty session and timeline, not the earlier stream.
    EXPECT_THROW(diarizer_.processComplete(missing, std::nullopt, true, {}), AudioConverterError);
    EXPECT_TRUE(isZero(diarizer_.session()->takeSnapshot().state));
    EXPECT_EQ(diarizer_.session()->readyChunks(), 0);
    EXPECT_EQ(diarizer_.timeline().numFrames(), 0);
    EXPECT_FALSE(diarizer_.timeline().hasSegments());
    EXPECT_EQ(diarizer_.framesFedToModel(), 0);

    const auto file = folder.path() / "voice.wav";
    testsupport::writeAudioFile(file, voice(2, 1.0), 1, 8000);
    // The failure leaves the model attached, so the next recording needs no new initialize.
    auto& timeline = diarizer_.processComplete(file, std::nullopt, true, {});
    EXPECT_TRUE(timeline.speakers().at(2)->hasSegments());
}

TEST_F(LSEENDDiarizerTest, CleanupDropsTheModelAndKeepsTheTimeline) {
    diarizer_.process(voice(2, 1.0), std::nullopt);
    diarizer_.finalizeSession();
    const auto before = diarizer_.timeline().takeSnapshot();
    ASSERT_TRUE(diarizer_.timeline().hasSegments());
    diarizer_.cleanup();
    EXPECT_FALSE(diarizer_.isAvailable());
    EXPECT_FALSE(diarizer_.targetSampleRate());
    EXPECT_FALSE(diarizer_.modelFrameHz());
    EXPECT_FALSE(diarizer_.numSpeakers());
    EXPECT_FALSE(diarizer_.model());
    // The session goes with the model, while the timeline outlives both so that results stay
    // readable. Processing then fails just as on a diarizer that never had a model.
    EXPECT_EQ(diarizer_.session(), nullptr);
    EXPECT_EQ(diarizer_.timeline().takeSnapshot(), before);
    EXPECT_THAT([&] { diarizer_.process(); }, ThrowsKind<LSEENDError>(LSEENDError::Kind::notInitialized));
}

// Gives the contract suite one set of static hooks to build, load and feed a diarizer. The object
// from make has no model until load attaches the shared one.
struct LSEENDDiarizerTraits {
    using Adopter = LSEENDDiarizer;
    static std::unique_ptr<Adopter> make() { return std::make_unique<LSEENDDiarizer>(); }
    static void load(Adopter& adopter) { adopter.initialize(voicesModel()); }
    // The qualified name is needed: a plain voice would find this member first and call itself
    // without end. The same holds for silence below.
    static std::vector<float> voice(std::int64_t slot, double seconds) { return sonwright::voice(slot, seconds); }
    static std::vector<float> silence(double seconds) { return sonwright::silence(seconds); }
    // The model always gives whole frames; a timeline of another speaker count, holding a
    // frame of its own, is what refuses them.
    static void refuseNextStep(Adopter& adopter) {
        // Works on a copy of the config, so the frame length and thresholds stay and only the
        // speaker count differs: 5 instead of 4 once the model is loaded.
        auto config = adopter.timeline().config();
        config.numSpeakers += 1;
        auto timeline = std::make_unique<DiarizerTimeline>(config);
        // One value per speaker makes exactly one frame. It has to be added before the move below,
        // which leaves the local pointer null.
        timeline->addPredictions(std::vector<float>(static_cast<std::size_t>(config.numSpeakers), 0.9f), {});
        adopter.setTimeline(std::move(timeline));
    }
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
// Has to stand in the namespace that declares DiarizerContract, because the macro refers to names
// generated there. The traits sit in an unnamed namespace but can still be reached through
// sonwright within this source file.
INSTANTIATE_TYPED_TEST_SUITE_P(LSEENDDiarizer, DiarizerContract, ::testing::Types<sonwright::LSEENDDiarizerTraits>);
}  // namespace testsupport

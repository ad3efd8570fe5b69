/*
 * Checks the diarizer from end to end on synthetic voices and tiny models. Audio enters either
 * piecemeal through addAudio() and process(), closed by finalizeSession(), or whole through
 * processComplete(), and both roads end in the diarizer's own timeline. The expected counts follow
 * from one geometry: 160 samples per mel frame, 8 mel frames per 80 ms diarizer frame, 6 new
 * frames per chunk and 7 of look-ahead. So n mel frames give (n - 56) / 48 chunks, rounded down.
 * The last part plugs the class into the shared contract suite.
 */
#include "sonwright/diarizer/sortformer/SortformerDiarizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stop_token>
#include <thread>

#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/AudioFixtures.hpp"
#include "support/DiarizerContract.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySortformerModels.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinySortformerModels;

// Builds diarizers that are ready to run and audio of known length. The log capture is a member,
// so it is in place before the test body starts and also catches messages from construction and
// loading.
class SortformerDiarizerTest : public testing::Test {
protected:
    std::unique_ptr<SortformerDiarizer> loaded(SortformerConfig config = SortformerConfig::defaultConfig(),
                                               TinySortformerModels::StreamingOptions options = {}) {
        // The same config goes to the diarizer and to its models, so both start from one geometry.
        auto diarizer = std::make_unique<SortformerDiarizer>(config, DiarizerTimelineConfig::sortformerDefault());
        diarizer->initialize(SortformerModels(config, TinySortformerModels::makeStreamingModel(options, controls_), 0));
        return diarizer;
    }

    // Samples of `voices` one second each, in turn (-1: silence).
    static std::vector<float> alternating(const std::vector<int>& voices, double rate = 16000.0) {
        std::vector<float> samples;
        for (int v : voices) {
            // The rate changes the number of samples, not the duration: a part has 16000 samples
            // at 16 kHz and 48000 at 48 kHz.
            const auto part = v < 0 ? TinySortformerModels::silence(1.0, rate) : TinySortformerModels::voice(v, 1.0, rate);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        return samples;
    }

    // Real samples after which the stream has `frames` mel frames: (R - 200) / 160 + 1.
    static std::vector<float> samplesForStreamedFrames(std::int64_t frames, int voice = 0) {
        // Inverts the formula at its exact boundary: 104 frames take 103 * 160 + 200 = 16680
        // samples, and one sample fewer would give 103.
        return TinySortformerModels::voice(voice, static_cast<double>((frames - 1) * 160 + 200) / 16000.0);
    }

    // Held jointly with the model, so a change made after loading, such as a new onStep hook,
    // still reaches it.
    std::shared_ptr<TinySortformerModels::Controls> controls_ = std::make_shared<TinySortformerModels::Controls>();
    testsupport::LogCapture log_;
};

std::set<std::int64_t> speakersOf(const std::vector<DiarizerSegment>& segments) {
    std::set<std::int64_t> speakers;
    for (const auto& segment : segments) speakers.insert(segment.speakerIndex);
    return speakers;
}

TEST_F(SortformerDiarizerTest, TwoAlternatingVoicesStreamedInOddPiecesLandInTwoSlots) {
    for (const double rate : {16000.0, 48000.0}) {
        auto diarizer = loaded();
        const auto samples = alternating({0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, rate);
        std::vector<DiarizerSegment> finalized;
        // 3711 is three times 1237, so both rates are cut at the same moments. Neither piece holds
        // a whole number of mel hops, which forces the stream to carry partial frames from call to
        // call.
        const std::size_t piece = rate == 16000.0 ? 1237 : 3711;
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            const auto count = std::min(piece, samples.size() - at);
            // A piece lasts about 77 ms while a chunk advances by 480 ms, so many calls return no
            // update. The segments are gathered from the ones that do.
            if (auto update = diarizer->process(std::span<const float>(samples).subspan(at, count), rate)) {
                finalized.insert(finalized.end(), update->finalizedSegments.begin(), update->finalizedSegments.end());
            }
        }
        const auto last = diarizer->finalizeSession();
        ASSERT_TRUE(last);
        finalized.insert(finalized.end(), last->finalizedSegments.begin(), last->finalizedSegments.end());
        EXPECT_EQ(speakersOf(finalized), (std::set<std::int64_t>{0, 1})) << rate;
        // Voice 1 has five turns. Asking for four leaves room at the end, where the last turn
        // starts at 9 s and finalized frames stop at 121 * 80 ms = 9.68 s.
        EXPECT_GE(std::count_if(finalized.begin(), finalized.end(), [](auto& s) { return s.speakerIndex == 1; }), 4);
        // Every 80 ms frame of the 10 s up to the last complete chunk, and nothing after.
        EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline().numFinalizedFrames());
        // 10 s give 999 mel frames while streaming and 1001 after the flush. (1001 - 56) / 48
        // rounds down to 19 chunks of 6 frames, and the look-ahead of the last one adds 7.
        EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 19 * 6 + 7);
    }
}

// Pins the boundary of 104 mel frames, 48 new ones plus 56 of look-ahead, from both sides.
TEST_F(SortformerDiarizerTest, AChunkWaitsForItsWholeLookAhead) {
    // 103 mel frames while streaming: no chunk; the tail flush adds the two that complete it.
    auto diarizer = loaded();
    EXPECT_FALSE(diarizer->process(samplesForStreamedFrames(103), std::nullopt));
    EXPECT_EQ(controls_->steps, 0);
    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last);
    EXPECT_EQ(controls_->steps, 1);
    // Finalizing also promotes the look-ahead, so this one chunk yields 13 final frames, against 6
    // final and 7 tentative when the stream stays open.
    EXPECT_EQ(last->chunkResult.finalizedFrameCount, 6 + 7);

    // 104 frames while streaming: the first chunk, left context 0.
    diarizer->reset();
    const auto first = diarizer->process(samplesForStreamedFrames(104), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);

    // One second: 99 frames streaming, 101 after finalizing, never a chunk.
    diarizer->reset();
    controls_->steps = 0;
    EXPECT_FALSE(diarizer->process(TinySortformerModels::voice(0, 1.0), std::nullopt));
    // 101 frames are still short of 104, so there is no result at all, and the timeline stays
    // empty instead of taking a partial chunk.
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(controls_->steps, 0);
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(SortformerDiarizerTest, OneCallHandsEveryReadyChunkToTheTimelineInOneUpdate) {
    auto diarizer = loaded();
    const auto all = samplesForStreamedFrames(248, 1);  // four chunks' worth
    const auto firstPart = std::span<const float>(all).first(16680);  // exactly the first chunk
    ASSERT_TRUE(diarizer->process(firstPart, std::nullopt));
    // While streaming, a frame counts as processed once it is final: 6 after this chunk, although
    // 7 more are tentative.
    const auto before = diarizer->numFramesProcessed();
    EXPECT_EQ(before, 6);

    const auto update = diarizer->process(std::span<const float>(all).subspan(16680), std::nullopt);
    ASSERT_TRUE(update);
    // Three chunks become ready in this call, hence 3 * 6 final frames. Only the look-ahead of the
    // last one is still tentative, because the earlier ones were covered by the chunks that
    // followed.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 18);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    // The merged result starts where the previous one stopped, at frame 6, so finalized frames
    // join without gap or overlap.
    EXPECT_EQ(update->chunkResult.startFrame, before);
    EXPECT_EQ(diarizer->timeline().numTentativeFrames(), 7);

    // The flushed tail completes no chunk: the timeline's 7 tentative frames become final.
    const auto last = diarizer->finalizeSession();
    // The flush makes 250 mel frames, but a fifth chunk needs 5 * 48 + 56 = 296. The total below
    // is therefore 4 * 6 + 7 = 31.
    ASSERT_TRUE(last);
    EXPECT_EQ(last->chunkResult.finalizedFrameCount, 7);
    EXPECT_EQ(diarizer->timeline().numTentativeFrames(), 0);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 31);
    EXPECT_EQ(diarizer->numFramesProcessed(), 31);

    // Finalized: nothing more, and audio is dropped with one warning until reset().
    EXPECT_FALSE(diarizer->finalizeSession());
    // Four pieces are dropped in all, three here and one through process(), yet the warning must
    // appear once.
    for (int i = 0; i < 3; ++i) diarizer->addAudio(TinySortformerModels::voice(0, 2.0));
    EXPECT_FALSE(diarizer->process(TinySortformerModels::voice(0, 2.0), std::nullopt));
    const auto warnings = log_.messages();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Audio added after finalizeSession is ignored; call reset() to start a new session"),
              1);
    diarizer->reset();
    EXPECT_TRUE(diarizer->process(TinySortformerModels::voice(0, 2.0), std::nullopt));
}

// Audio may be queued before a model is loaded, but the calls that need inference throw instead of
// returning an empty result.
TEST_F(SortformerDiarizerTest, ProcessingWithoutAModelFailsAndAudioWaits) {
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    // 16000 / (160 * 8) = 12.5 frames per second, that is, 80 ms per frame.
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    diarizer.addAudio(TinySortformerModels::voice(0, 3.0));
    const auto notInitialized = ThrowsKind<SortformerError>(SortformerError::Kind::notInitialized);
    EXPECT_THAT([&] { diarizer.process(); }, notInitialized);
    EXPECT_THAT([&] { diarizer.finalizeSession(); }, notInitialized);
    // One second is too short for a chunk, yet the answer is still notInitialized: the missing
    // model is reported ahead of any verdict on length.
    EXPECT_THAT([&] { diarizer.processComplete(TinySortformerModels::voice(0, 1.0), std::nullopt, std::nullopt, true, {}); },
                notInitialized);
    EXPECT_THAT([&] { diarizer.enrollSpeaker(TinySortformerModels::voice(0, 1.0), std::nullopt, "Wren", false); },
                notInitialized);

    auto broken = SortformerConfig::defaultConfig();
    broken.chunkLen = 0;  // assigned, not made: no clamp
    // The constructor checks the configuration itself, so a value written straight into the struct
    // fails here and not at the first chunk.
    EXPECT_THAT([&] { SortformerDiarizer(broken, DiarizerTimelineConfig::sortformerDefault()); },
                ThrowsKind<SortformerError>(SortformerError::Kind::configurationError));
}

TEST_F(SortformerDiarizerTest, AModelOfAnotherGeometryIsLoggedOnceAndStillDiarizes) {
    testsupport::TemporaryDirectory folder;
    auto geometry = TinySortformerModels::Geometry{};
    auto metadata = geometry.metadata();
    // Only the metadata changes. The geometry given to the writer keeps its FIFO of 40, so the
    // arrays still fit the configuration while the model claims another size.
    metadata["fifo_len"] = "188";
    const auto bundle = TinySortformerModels::writeStreamingBundle(folder.path(), "Sortformer_v2.1", geometry, metadata);
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    diarizer.initialize(bundle, coreml::MLComputeUnits::cpuOnly);
    const auto errors = log_.messages(platform::LogType::error);
    // Exactly one error, naming both geometries in full. The mismatch is reported, but
    // initialize() does not throw.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::HasSubstr("diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) "
                                              "vs model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=188, spkcacheLen=188)"));
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(diarizer.process(TinySortformerModels::voice(0, 2.0), std::nullopt));
    EXPECT_TRUE(log_.contains("Sortformer initialized in "));
}

// A stop takes effect between chunks: the step that is running completes, and the next one does
// not start.
TEST_F(SortformerDiarizerTest, AStopRequestEndsTheRunAtTheNextChunk) {
    auto diarizer = loaded();
    std::stop_source stop;
    // Steps are numbered from 0, so a stop during step 1 leaves two steps run, out of the nine
    // that 5 s would give: (499 - 56) / 48 = 9.
    controls_->onStep = [&](std::int64_t step) {
        if (step == 1) stop.request_stop();
    };
    diarizer->addAudio(TinySortformerModels::voice(0, 5.0));
    EXPECT_THROW(diarizer->process(stop.get_token()), CancellationError);
    EXPECT_EQ(controls_->steps, 2);

    // Clearing the counter starts the numbering again at 0, so a stop during step 2 of the whole
    // recording gives a count of three.
    controls_->steps = 0;
    std::stop_source again;
    controls_->onStep = [&](std::int64_t step) {
        if (step == 2) again.request_stop();
    };
    EXPECT_THROW(diarizer->processComplete(TinySortformerModels::voice(0, 5.0), std::nullopt, std::nullopt, true, {},
                                           again.get_token()),
                 CancellationError);
    EXPECT_EQ(controls_->steps, 3);
}

TEST_F(SortformerDiarizerTest, ANegativeLengthOutputFailsInsteadOfSlicingBackwards) {
    // The model will report -3 as its chunk length, which would make a reversed range if it were
    // used to slice the output.
    controls_->lengthOverride = -3;
    auto diarizer = loaded();
    EXPECT_THAT([&] { diarizer->process(TinySortformerModels::voice(0, 2.0), std::nullopt); },
                ThrowsKind<SortformerError>(SortformerError::Kind::insufficientChunkLength));
    // The failed step must leave nothing behind in the streaming state.
    EXPECT_EQ(diarizer->state().fifoLength, 0);
}

// The threads interleave differently from run to run, so the checks use facts that hold in any
// order. Together the 24 pieces make 8.88 s, well above the 1.04 s that a first chunk needs.
TEST_F(SortformerDiarizerTest, ConcurrentCallersLeaveItConsistent) {
    auto diarizer = loaded();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, because the loop changes it while the threads are
        // already running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                diarizer->process(TinySortformerModels::voice(t % 2, 0.37), std::nullopt);
                (void)diarizer->timeline().speakers();
                (void)diarizer->state();
            }
        });
    }
    // Destroying the jthreads joins them. Without this, finalizeSession() could overtake a
    // process() call, whose audio would then be ignored.
    threads.clear();
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline().numFinalizedFrames());
    EXPECT_GT(diarizer->numFramesProcessed(), 0);
}

// ---- Whole recordings and enrollment ---------------------------------------------------

TEST_F(SortformerDiarizerTest, AWholeRecordingReportsProgressPerChunk) {
    auto diarizer = loaded();
    std::vector<std::array<std::int64_t, 3>> reports;
    const auto samples = alternating({0, 0, 1, 1, -1, 0, 0, 1, 1, 0});
    auto& timeline = diarizer->processComplete(samples, std::nullopt, std::nullopt, false,
                                               [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                   reports.push_back({done, total, chunks});
                                               });
    EXPECT_EQ(&timeline, &diarizer->timeline());
    // The recording has 160000 / 160 + 1 = 1001 mel frames, hence 19 chunks and one report for
    // each.
    ASSERT_EQ(reports.size(), 19u);
    // Progress is counted in samples: a chunk advances by 48 * 160 = 7680, and 19 * 7680 = 145920.
    // That stays below the total because the rest is look-ahead and a remainder too short for
    // another chunk.
    EXPECT_EQ(reports[0], (std::array<std::int64_t, 3>{7680, 160000, 1}));
    EXPECT_EQ(reports[1], (std::array<std::int64_t, 3>{15360, 160000, 2}));
    EXPECT_EQ(reports.back(), (std::array<std::int64_t, 3>{145920, 160000, 19}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 114);
    EXPECT_EQ(timeline.numTentativeFrames(), 7) << "not finalized: the look-ahead stays tentative";
    // Here the count includes the tentative frames, 114 + 7, unlike in streaming, where it stood
    // at 6 after the first chunk.
    EXPECT_EQ(diarizer->numFramesProcessed(), 121);
    EXPECT_TRUE(timeline.speakers().at(0)->hasSegments());
    EXPECT_TRUE(timeline.speakers().at(1)->hasSegments());

    // A second run replaces the first instead of adding to it, and the reference taken above shows
    // the new result. With finalizing on, the 7 tentative frames become final.
    diarizer->processComplete(samples, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline.numFinalizedFrames(), 121);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
}

TEST_F(SortformerDiarizerTest, StreamingAndAWholeRecordingSeeTheSameFeatures) {
    // The incremental mel stream (centring pad, pre-emphasis carried across pieces, a tail pad
    // that vanishes after pre-emphasis) gives the frames of the whole recording's spectrogram,
    // so both roads hand the model the same chunks.
    const auto samples = alternating({0, 1, -1, 2, 0, 3});
    auto streamed = loaded();
    // 997 shares no factor with the 160-sample hop, so the cuts keep falling at different places
    // within a frame.
    for (std::size_t at = 0; at < samples.size(); at += 997) {
        streamed->addAudio(std::span<const float>(samples).subspan(at, std::min<std::size_t>(997, samples.size() - at)));
        streamed->process();
    }
    streamed->finalizeSession();
    auto whole = loaded();
    whole->processComplete(samples, std::nullopt, std::nullopt, true, {});
    const auto a = streamed->timeline().finalizedPredictions();
    const auto b = whole->timeline().finalizedPredictions();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a, b);
    // Equal predictions could hide a drifting state, so the FIFO carried between chunks is
    // compared as well.
    EXPECT_EQ(streamed->state().fifo, whole->state().fifo);
}

TEST_F(SortformerDiarizerTest, AWholeRecordingFromAFileAndItsFailures) {
    auto config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    auto diarizer = loaded(config);
    testsupport::TemporaryDirectory folder;
    testsupport::writeAudioFile(folder.path() / "two.wav", alternating({0, 1, 0}, 48000.0), 1, 48000);
    // Capturing starts after loading, so the text holds only what the run itself prints in debug
    // mode.
    testing::internal::CaptureStdout();
    auto& timeline = diarizer->processComplete(folder.path() / "two.wav", std::nullopt, true, {});
    const auto printed = testing::internal::GetCapturedStdout();
    // 3 s give 301 mel frames at 16 kHz and so five chunks. 5 * 6 + 7 = 37 frames, and four
    // speakers make 148 probabilities.
    EXPECT_EQ(printed, "[DEBUG] Phase 2 complete: diarizerChunks=5, totalProbs=148, totalFrames=37\n");
    EXPECT_TRUE(timeline.speakers().at(1)->hasSegments());

    const auto before = timeline.takeSnapshot();
    std::ofstream(folder.path() / "broken.wav") << "not audio";
    // The file has to be read before the old results are dropped, so that a failed call leaves the
    // timeline as it was.
    EXPECT_THROW(diarizer->processComplete(folder.path() / "broken.wav", std::nullopt, true, {}), AudioConverterError);
    EXPECT_EQ(timeline.takeSnapshot(), before);
}

// The minimum of 1.04 s is one chunk with its look-ahead: 13 frames of 80 ms.
TEST_F(SortformerDiarizerTest, EnrollmentNeedsEnoughSpeech) {
    auto diarizer = loaded();
    EXPECT_FALSE(diarizer->enrollSpeaker(TinySortformerModels::voice(0, 0.9), std::nullopt, "Wren", false));
    EXPECT_TRUE(log_.contains("Failed to enroll speaker named 'Wren': not enough audio was provided. "
                              "Please provide at least 1.04 seconds of speech."));
    // Long enough this time, so the refusal is about speech and not length. It also shows how the
    // message copes without a name.
    EXPECT_FALSE(diarizer->enrollSpeaker(TinySortformerModels::silence(2.0), std::nullopt, std::nullopt, false));
    EXPECT_TRUE(log_.contains("Failed to enroll speaker (no name) because no speech detected"));
    EXPECT_FALSE(diarizer->enrollSpeaker({}, std::nullopt, "Wren", false));
    // Refused enrollments must not leave an empty speaker behind.
    EXPECT_TRUE(diarizer->timeline().speakers().empty());

    const auto unnamed = diarizer->enrollSpeaker(TinySortformerModels::voice(3, 2.0), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->index(), 3);
    EXPECT_FALSE(unnamed->name());
}

TEST_F(SortformerDiarizerTest, SlotsThatSpokeEquallyLongLeaveTheEnrollmentToTheLowestIndex) {
    auto diarizer = loaded();
    // Twelve 80 ms frames of voice 2, then twelve of voice 1, then silence.
    std::vector<float> sample = TinySortformerModels::voice(2, 0.96);
    const auto second = TinySortformerModels::voice(1, 0.96);
    // The silence serves as look-ahead for the speech. Without it, 1.92 s give 193 mel frames and
    // two chunks, so at most 2 * 6 + 7 = 19 of the 24 speech frames would count and voice 2 would
    // win by 12 to 7. With it, four chunks cover all 24.
    const auto rest = TinySortformerModels::silence(1.0);
    sample.insert(sample.end(), second.begin(), second.end());
    sample.insert(sample.end(), rest.begin(), rest.end());
    const auto enrolled = diarizer->enrollSpeaker(sample, std::nullopt, "Tern", false);
    ASSERT_TRUE(enrolled);
    // Voice 2 spoke first, so the tie is settled by index and not by order of appearance.
    EXPECT_EQ(enrolled->index(), 1);
}

TEST_F(SortformerDiarizerTest, AnEnrolledSpeakerSurvivesAWholeRecordingButNotStreamedAudio) {
    auto diarizer = loaded();
    const auto wren = diarizer->enrollSpeaker(TinySortformerModels::voice(2, 2.0), std::nullopt, "Wren", false);
    ASSERT_TRUE(wren);
    EXPECT_EQ(wren->index(), 2);
    EXPECT_GT(diarizer->state().fifoLength + diarizer->state().spkcacheLength, 0) << "the state is primed";
    EXPECT_TRUE(log_.contains("Enrolled speaker named 'Wren' with 32000 samples (2.0s), spkcache=0, fifo="));

    auto& timeline = diarizer->processComplete(alternating({0, 2}), std::nullopt, std::nullopt, true, {});
    // The timeline keeps the very speaker handed out at enrollment, so the caller's handle goes on
    // to show the new segments.
    EXPECT_EQ(timeline.speakers().at(2), wren);
    EXPECT_EQ(wren->name(), "Wren");
    EXPECT_TRUE(wren->hasSegments());

    // Streamed audio since: a whole recording starts afresh.
    diarizer->addAudio(TinySortformerModels::voice(1, 0.5));
    diarizer->processComplete(alternating({0, 1}), std::nullopt, std::nullopt, true, {});
    EXPECT_FALSE(timeline.speakers().contains(2));

    // Named slots: another voice for the same slot is refused, or overwrites when asked.
    ASSERT_TRUE(diarizer->enrollSpeaker(TinySortformerModels::voice(1, 2.0), std::nullopt, "Kite", false));
    const auto kite = timeline.speakers().at(1);
    EXPECT_FALSE(diarizer->enrollSpeaker(TinySortformerModels::voice(1, 2.0), std::nullopt, "Rook", false));
    EXPECT_TRUE(log_.contains("Failed to enroll speaker named 'Rook': diarizer matched existing speaker 'Kite' at "
                              "index 1 and overwritingAssignedSpeakerName=false"));
    // A refusal leaves the old name untouched.
    EXPECT_EQ(kite->name(), "Kite");
    const auto rook = diarizer->enrollSpeaker(TinySortformerModels::voice(1, 2.0), std::nullopt, "Rook", true);
    // Overwriting renames the existing speaker instead of making a new one, so the handle taken as
    // Kite now reads Rook.
    EXPECT_EQ(rook, kite);
    EXPECT_EQ(kite->name(), "Rook");
    EXPECT_TRUE(log_.contains("Newly-enrolled speaker named 'Rook' will overwrite the old one named Kite at index 1"));
}

// Loads a bundle from disk, where loaded() hands over a model object. With matching geometry, no
// error may be logged.
TEST_F(SortformerDiarizerTest, TheTinyBundleDiarizesThroughTheRuntime) {
    testsupport::TemporaryDirectory folder;
    const auto bundle = TinySortformerModels::writeStreamingBundle(folder.path(), "Sortformer_v2.1");
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    diarizer.initialize(bundle, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(log_.messages(platform::LogType::error).empty());
    const auto update = diarizer.process(TinySortformerModels::voice(0, 3.0), std::nullopt);
    ASSERT_TRUE(update);
    // 3 s give 299 mel frames while streaming, and (299 - 56) / 48 rounds down to 5 chunks.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 5 * 6);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
}

// ---- The Diarizer contract -------------------------------------------------------------

struct SortformerDiarizerTraits {
    using Adopter = SortformerDiarizer;
    // Matches the test without a model above, where addAudio() is accepted before anything is
    // loaded.
    static constexpr bool queuesAudioBeforeLoading = true;
    static constexpr bool refusesNoStep = true;

    static std::unique_ptr<Adopter> make() {
        return std::make_unique<SortformerDiarizer>(SortformerConfig::defaultConfig(),
                                                    DiarizerTimelineConfig::sortformerDefault());
    }
    static void load(Adopter& adopter) {
        adopter.initialize(SortformerModels(SortformerConfig::defaultConfig(), TinySortformerModels::makeStreamingModel(), 0));
    }
    static std::vector<float> voice(std::int64_t slot, double seconds) { return TinySortformerModels::voice(slot, seconds); }
    static std::vector<float> silence(double seconds) { return TinySortformerModels::silence(seconds); }
    // Left empty in line with refusesNoStep: this class offers the suite no step to refuse.
    static void refuseNextStep(Adopter&) {}
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
// GoogleTest needs the instantiation in the namespace that defines the suite, so the traits are
// named in full.
INSTANTIATE_TYPED_TEST_SUITE_P(SortformerDiarizer, DiarizerContract, ::testing::Types<sonwright::SortformerDiarizerTraits>);
}  // namespace testsupport

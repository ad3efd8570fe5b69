/*
 * Checks offline diarization, which runs a fixed-size model over overlapping windows of a
 * recording and joins the results into one finalized timeline. The stitcher first maps each
 * window's speaker slots to those of the recording, using the frames both cover; the overlaps are
 * then averaged. Most tests use a fake model whose score tells which window produced it, so a
 * value in the timeline reveals its sources. A diarizer needs `initialize` with its models before
 * `processComplete`. The last test runs a tiny bundle loaded from disk.
 */
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerDiarizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/diarizer/sortformer/offline/SortformerSpeakerStitcher.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySortformerModels.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinySortformerModels;

TEST(SortformerSpeakerStitcher, MapsEachWindowSlotToTheGlobalSlotItAgreesWith) {
    const std::vector<float> global{1, 0, 1, 0};
    const std::vector<float> window{0, 1, 0, 1};
    // The result is indexed by window slot and holds the global slot. The last two arguments are
    // the number of frames and of slots.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 2, 2), (std::vector<std::int64_t>{1, 0}));

    // Three slots: global 0 <- window 2, global 1 <- window 0, global 2 <- window 1.
    const std::vector<float> g3{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<float> w3{0, 0, 1, 1, 0, 0, 0, 1, 0};
    // Three slots fix the direction of the mapping: its inverse would be {2, 0, 1}, whereas a swap
    // of two slots is its own inverse.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(g3, w3, 3, 3), (std::vector<std::int64_t>{1, 2, 0}));

    const std::vector<float> zeros(4, 0.0f);
    const std::vector<std::int64_t> identity{0, 1};
    // Without evidence the slots keep their numbers: no global activity, a window with fewer than
    // 2 * 2 values, or no frames.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(zeros, window, 2, 2), identity);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, std::vector<float>{0, 1, 0}, 2, 2), identity);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 0, 2), identity);
    EXPECT_TRUE(SortformerSpeakerStitcher::alignment(global, window, 2, 0).empty());
}

// Records each window the model sees and answers with speaker 0 at 0.2 + 0.1 x window number
// for every valid output frame.
struct WindowLog {
    // Guards `lengths` while the model answers. The tests read it without the lock, after
    // `processComplete` has returned.
    std::mutex mutex;
    std::vector<std::int32_t> lengths;
};

std::shared_ptr<coreml::MLModel> steppedModel(std::shared_ptr<WindowLog> log, std::int64_t activeSlot = 0,
                                              std::int64_t swapFromWindow = -1, std::size_t valueCount = 384 * 4) {
    return TinySortformerModels::makeOfflineModel([=](const std::vector<float>&, std::int32_t valid, std::int64_t w) {
        {
            // The inner scope releases the lock before the scores are filled in.
            std::lock_guard lock(log->mutex);
            log->lengths.push_back(valid);
        }
        std::vector<float> values(valueCount, 0.0f);
        // From window `swapFromWindow` on, the speaker moves to the other of slots 0 and 1, so
        // `activeSlot` must be one of these two. A negative value turns the swap off.
        const auto slot = swapFromWindow >= 0 && w >= swapFromWindow ? 1 - activeSlot : activeSlot;
        // The second condition keeps writes in range when a test asks for too few values. Frames
        // past `valid` are filled as well, so a right total in the timeline also shows that a
        // short window's surplus is dropped.
        for (std::int64_t i = 0; i < 384 && static_cast<std::size_t>(i * 4 + slot) < values.size(); ++i) {
            values[static_cast<std::size_t>(i * 4 + slot)] = 0.2f + 0.1f * static_cast<float>(w);
        }
        return values;
    });
}

// Samples whose centred spectrogram has `frames` mel frames.
std::vector<float> offlineSamplesForFrames(std::int64_t frames) {
    // A centred spectrogram with a hop of 160 samples has samples / 160 + 1 frames, hence the - 1:
    // 6001 frames take 960,000 samples, or 60 s.
    return TinySortformerModels::voice(0, static_cast<double>((frames - 1) * 160) / 16000.0);
}

std::unique_ptr<OfflineSortformerDiarizer> diarizerWith(std::shared_ptr<coreml::MLModel> model,
                                                        OfflineSortformerConfig config = {}) {
    auto diarizer = std::make_unique<OfflineSortformerDiarizer>(config);
    // The models get the same configuration as the diarizer, so both agree on precision and
    // overlap.
    diarizer->initialize(OfflineSortformerModels(config, std::move(model), 0));
    return diarizer;
}

float speaker(const std::vector<float>& predictions, std::int64_t frame, std::int64_t slot) {
    return predictions[static_cast<std::size_t>(frame * 4 + slot)];
}

TEST(OfflineSortformerDiarizer, OverlappingWindowsAreAveragedWhereTheyMeet) {
    auto log = std::make_shared<WindowLog>();
    testsupport::LogCapture capture;
    const auto timeline = diarizerWith(steppedModel(log))->processComplete(offlineSamplesForFrames(6001));
    // One output frame covers 8 mel frames, so a window of 3072 gives 384. The default overlap of
    // 100 output frames leaves a stride of 284 * 8 = 2272, the windows start at 0, 2272 and 4544,
    // and 6001 - 4544 = 1457 remain for the last.
    EXPECT_EQ(log->lengths, (std::vector<std::int32_t>{3072, 3072, 1457}));
    EXPECT_TRUE(capture.contains("Offline diarization: 3 window(s), 751 frames"));
    EXPECT_EQ(timeline->numFinalizedFrames(), 751);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    const auto p = timeline->finalizedPredictions();
    // Window 1 covers output frames 284 … 667 and window 2 starts at 568. Frames 284 … 383 thus
    // average 0.2 and 0.3 to 0.25, and 568 … 667 average 0.3 and 0.4 to 0.35; the others have a
    // single source.
    const std::pair<std::int64_t, float> expected[] = {{0, 0.2f},   {283, 0.2f},  {284, 0.25f}, {383, 0.25f},
                                                       {384, 0.3f}, {567, 0.3f},  {568, 0.35f}, {667, 0.35f},
                                                       {668, 0.4f}, {750, 0.4f}};
    for (const auto& [frame, value] : expected) EXPECT_FLOAT_EQ(speaker(p, frame, 0), value) << frame;
}

TEST(OfflineSortformerDiarizer, TheWindowPlanFollowsTheOverlap) {
    struct Case {
        std::int64_t melFrames, overlap;
        std::vector<std::int32_t> lengths;
    };
    // The plan goes on after a full window and ends with the first short one. Hence 3072 frames
    // still get a second window, from 2272, with 800 frames. An overlap of 400 would leave no
    // stride; at 383 the windows start 8 apart, and the fifth, at 32, holds 3100 - 32 = 3068.
    const Case cases[] = {
        {3072, 100, {3072, 800}},                  // the second window is all overlap
        {2000, 100, {2000}},                       // one window, no alignment
        {6001, 0, {3072, 2929}},                   // abutting windows
        {6001, -5, {3072, 2929}},                  // as 0
        {3100, 400, {3072, 3072, 3072, 3072, 3068}},  // as 383: a stride of 8 mel frames
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<WindowLog>();
        const auto timeline = diarizerWith(steppedModel(log), {ModelNames::Sortformer::ModelPrecision::fp16, c.overlap})
                                  ->processComplete(offlineSamplesForFrames(c.melFrames));
        EXPECT_EQ(log->lengths, c.lengths) << c.melFrames << " frames, overlap " << c.overlap;
        if (c.overlap <= 0) {
            const auto p = timeline->finalizedPredictions();
            EXPECT_FLOAT_EQ(speaker(p, 383, 0), 0.2f);
            EXPECT_FLOAT_EQ(speaker(p, 384, 0), 0.3f) << "nothing averaged";
        }
    }
}

TEST(OfflineSortformerDiarizer, AWindowThatSwapsSlotsIsAlignedToTheRecordingsSlots) {
    auto log = std::make_shared<WindowLog>();
    const auto timeline = diarizerWith(steppedModel(log, 0, 1))->processComplete(offlineSamplesForFrames(6001));
    // Frame 500 comes from window 1 alone and frame 700 from window 2 alone. Windows 1 and 2 both
    // use slot 1, so comparing them with each other would find no swap; window 2 has to be matched
    // to the slots already aligned.
    const auto p = timeline->finalizedPredictions();
    EXPECT_FLOAT_EQ(speaker(p, 500, 0), 0.3f) << "window 1's slot 1 is the recording's slot 0";
    EXPECT_FLOAT_EQ(speaker(p, 500, 1), 0.0f);
    EXPECT_FLOAT_EQ(speaker(p, 700, 0), 0.4f);
}

TEST(OfflineSortformerDiarizer, BadInputFailsWithAnErrorThatNamesIt) {
    OfflineSortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    // Even empty audio is refused here, so the check for models comes before the shortcut for
    // empty input tested next.
    EXPECT_THAT([&] { bare.processComplete(std::vector<float>{}); },
                ThrowsKind<SortformerError>(SortformerError::Kind::notInitialized));

    auto log = std::make_shared<WindowLog>();
    auto diarizer = diarizerWith(steppedModel(log));
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->processComplete(std::vector<float>{})->numFrames(), 0);
    EXPECT_TRUE(log->lengths.empty()) << "no samples: the model is not run";

    // 44.1 kHz samples are resampled first: 2 s give 201 mel frames.
    diarizer->processComplete(TinySortformerModels::voice(1, 2.0, 44100.0), 44100.0);
    EXPECT_EQ(log->lengths, std::vector<std::int32_t>{201});

    // Ten values cannot fill the 384 * 4 scores of a window.
    EXPECT_THAT([&] { diarizerWith(steppedModel(log, 0, -1, 10))->processComplete(offlineSamplesForFrames(100)); },
                ThrowsKind<SortformerError>(SortformerError::Kind::inferenceFailed));

    // A timeline for three speakers does not fit the model's four slots.
    auto timelineConfig = DiarizerTimelineConfig::defaultConfig(3, 0.08f);
    OfflineSortformerDiarizer three({}, timelineConfig);
    three.initialize(OfflineSortformerModels({}, steppedModel(log), 0));
    EXPECT_THROW(three.processComplete(offlineSamplesForFrames(6001)), DiarizerTimelineError);

    testsupport::TemporaryDirectory folder;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // file is read.
    std::ofstream(folder.path() / "broken.wav") << "not audio";
    EXPECT_THROW(diarizer->processComplete(folder.path() / "broken.wav"), AudioConverterError);
    testsupport::writeAudioFile(folder.path() / "voice.wav", TinySortformerModels::voice(2, 1.0, 48000.0), 1, 48000);
    // The models made above share this log, and their windows must not count here. One second at
    // 16 kHz gives 16,000 / 160 + 1 = 101 frames.
    log->lengths.clear();
    diarizer->processComplete(folder.path() / "voice.wav");
    EXPECT_EQ(log->lengths, std::vector<std::int32_t>{101});
}

TEST(OfflineSortformerModels, TheTinyBundleRunsAWindowWrittenBandMajor) {
    testsupport::TemporaryDirectory folder;
    const auto bundle = TinySortformerModels::writeOfflineBundle(folder.path(), "SortformerOffline_v2.1");
    const auto models = OfflineSortformerModels::load({}, bundle, coreml::MLComputeUnits::cpuOnly);
    // Time-major: band f of frame t is f; the model reads bands 0 to 3 of 8-frame means.
    std::vector<float> mel(16 * 128);
    // Each band has the same value in every frame, so its mean is the band number. Passing the
    // frames on without transposing them would mix bands and change the means.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i % 128);
    const auto out = models.runOffline(mel, 16);
    ASSERT_EQ(out.size(), 384u * 4u);
    // Slot 3 of output frame 0 is the sigmoid of band 3's mean, 3.
    EXPECT_FLOAT_EQ(out[3], 1.0f / (1.0f + std::exp(-3.0f)));
    // Sixteen mel frames fill output frames 0 and 1; frame 2 sees zeros, and the sigmoid of 0 is
    // 0.5.
    EXPECT_FLOAT_EQ(out[2 * 4 + 3], 0.5f) << "frames past the valid ones are zero";
    // `mel` still holds 16 frames, but only 8 are declared valid, so output frame 1 must read
    // zeros and neither the rest of `mel` nor data from the run before.
    const auto shorter = models.runOffline(mel, 8);
    EXPECT_FLOAT_EQ(shorter[4 + 3], 0.5f) << "the previous window's frames are cleared";
}

}  // namespace
}  // namespace sonwright

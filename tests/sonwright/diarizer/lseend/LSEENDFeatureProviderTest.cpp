/*
 * Checks how audio becomes model input: samples are queued, turned into feature frames and emitted
 * as overlapping windows, each with a mask and a warm-up count. Most tests enqueue audio,
 * optionally drain the right context with silence, and then empty the provider through
 * drainChunks, which also runs the model so that its recurrent state moves on. Snapshot, rollback
 * and reset are checked by giving two providers the same later audio and requiring identical
 * chunks and states. The expected counts follow from the small bundle's sizes: 480 samples per
 * chunk, a 256-sample FFT and 7 context frames on each side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "sonwright/diarizer/lseend/LSEENDFeatureProvider.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

using testsupport::TinyLSEENDBundles;
using testsupport::valuesOf;

// Everything one emitted chunk put into the input, and what the model made of it.
struct Emitted {
    // Features and mask are copied out as plain values, so a chunk can still be compared after
    // later chunks have been emitted and run.
    std::vector<double> features;
    std::vector<double> mask;
    std::int64_t warmup;
    std::vector<float> probabilities;
    bool operator==(const Emitted&) const = default;
};

// The members at the bottom are initialized in declaration order, which the constructor relies on:
// the folder and the metadata must exist before the bundle is written and loaded. Moving model_
// above them would break that.
class LSEENDFeatureProviderTest : public testing::Test {
protected:
    LSEENDFeatureProviderTest()
        : model_(std::make_shared<LSEENDModel>(
              TinyLSEENDBundles::write(folder_.path(), "Tiny", metadata_, TinyLSEENDBundles::Probs::centreFrames),
              coreml::MLComputeUnits::cpuOnly)) {}

    // Emits every ready chunk, running the model on each (which advances the state).
    std::vector<Emitted> drainChunks(LSEENDFeatureProvider& provider) const {
        std::vector<Emitted> chunks;
        while (LSEENDInput* input = provider.emitNextChunk()) {
            // A braced list is evaluated from left to right, so the inputs are read before predict
            // runs and advances the state. Leaving predict out would make every later chunk start
            // from an unchanged state.
            chunks.push_back({valuesOf(*input->melFeatures()), valuesOf(*input->decoderMask()), input->warmupFrames(),
                              model_->predict(*input)});
        }
        return chunks;
    }

    // Copies the contents, because two snapshots hold different arrays and comparing the pointers
    // would say nothing about their values.
    static std::vector<std::vector<double>> stateOf(const LSEENDState& state) {
        std::vector<std::vector<double>> values;
        for (const auto& array : state.arrays()) values.push_back(valuesOf(*array));
        return values;
    }

    // 3 output frames of 2 feature frames with 80 samples each: 480 samples.
    std::int64_t samplesPerChunk() const { return metadata_.chunkSize * metadata_.subsampling * metadata_.hopLength; }

    testsupport::TemporaryDirectory folder_;
    LSEENDMetadata metadata_ = TinyLSEENDBundles::metadata();
    std::shared_ptr<LSEENDModel> model_;
};

TEST_F(LSEENDFeatureProviderTest, Log10ScaleIsOneUnitBelowTheNearestFloat) {
    // Compares the bits because EXPECT_FLOAT_EQ accepts values up to four units in the last place
    // apart and would let the neighbouring float pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(LSEENDFeatureProvider::log10Scale), 0x3EDE5BD8u);
    LSEENDFeatureProvider provider(metadata_);
    // One zero for the convolution delay, then one entry for each of the chunk's 3 frames. The
    // first chunk uses the entries from the zero on, later chunks those after it.
    EXPECT_EQ(provider.decoderMask(), (std::vector<float>{0, 1, 1, 1}));
    // 7 context frames plus a delay of 1 output frame, worth 2 feature frames, make 9 hops of 80
    // samples; half an FFT, 128 samples, comes on top. The total is 848.
    EXPECT_EQ(provider.flushSampleCount(), 80 * (7 + 1 * 2) + 128);
    EXPECT_TRUE(provider.isRightContextEmpty());
}

TEST_F(LSEENDFeatureProviderTest, OneChunkWaitsForItsRightContextUntilTheStreamIsDrained) {
    LSEENDFeatureProvider provider(metadata_);
    // 0.06 seconds at 8 kHz are 480 samples, exactly one chunk, which leaves nothing for the
    // frames to its right.
    provider.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 1, 0.06), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);

    provider.drainRightContextWithSilence(true);
    EXPECT_GE(provider.readyChunks(), 1);
    const auto chunks = drainChunks(provider);
    ASSERT_FALSE(chunks.empty());

    // The first window: contextSize frames of silence, then the first real frame, which the
    // running mean turns into zeros; the mask hides the convolution delay.
    const auto bands = static_cast<std::size_t>(metadata_.nMels);
    const auto& first = chunks.front();
    for (std::size_t i = 0; i < (static_cast<std::size_t>(metadata_.contextSize) + 1) * bands; ++i) {
        EXPECT_EQ(first.features[i], 0.0) << i;
    }
    // Checks band 1 of the second real frame: from there on the running mean no longer equals the
    // frame itself, so a nonzero value shows that real features follow the silence.
    EXPECT_NE(first.features[(static_cast<std::size_t>(metadata_.contextSize) + 1) * bands + 1], 0.0);
    EXPECT_EQ(first.mask, (std::vector<double>{0, 1, 1}));
    EXPECT_EQ(first.warmup, 1);
    // The delay is hidden once per stream, so chunks after the first have a full mask and no
    // warm-up.
    for (std::size_t c = 1; c < chunks.size(); ++c) {
        EXPECT_EQ(chunks[c].mask, (std::vector<double>{1, 1, 1}));
        EXPECT_EQ(chunks[c].warmup, 0);
    }
}

TEST_F(LSEENDFeatureProviderTest, DrainingEndsTheAudioOnAWholeChunk) {
    // Every real sample reaches a frame: the chunks emitted after the drain cover the audio,
    // the flush silence and at most one chunk of rounding, minus the right context window.
    for (const std::int64_t samples : {1, 479, 480, 481, 1000, 2400}) {
        LSEENDFeatureProvider provider(metadata_);
        provider.enqueueAudio(std::vector<float>(static_cast<std::size_t>(samples), 0.1f), std::nullopt, false);
        provider.drainRightContextWithSilence(true);
        const auto emitted = static_cast<std::int64_t>(drainChunks(provider).size());
        const std::int64_t context = metadata_.nFFT() - metadata_.hopLength;
        const std::int64_t audio = metadata_.nFFT() / 2 + samples + provider.flushSampleCount();
        // Rounds up to whole chunks. For 1000 samples the audio is 128 + 1000 + 848 = 1976; less
        // the context of 176 that is 1800, which needs 4 chunks, and 3 of them are emitted.
        const std::int64_t wholeChunks = (audio - context + samplesPerChunk() - 1) / samplesPerChunk();
        // The feature queue keeps the last chunk's right context back.
        EXPECT_EQ(emitted, wholeChunks - 1) << samples;
        // Both sides count output frames of 160 samples: 1000 samples need 7, and the 3 emitted
        // chunks give 9.
        EXPECT_GE(emitted * metadata_.chunkSize, (samples + metadata_.hopLength * metadata_.subsampling - 1) /
                                                       (metadata_.hopLength * metadata_.subsampling))
            << samples;
    }
}

TEST_F(LSEENDFeatureProviderTest, WindowsAdvanceByAChunkAlsoWhenTheyEndBeforeIt) {
    // Context 7 around frames subsampled by 10: each window of 2 × 10 + 15 = 35 frames ends
    // two frames before its chunk does, and the next window starts 30 frames later.
    auto m = metadata_;
    // Hop and subsampling change together, so an output frame still spans 10 × 16 = 160 samples,
    // which is 0.02 seconds at 8 kHz.
    m.subsampling = 10;
    m.hopLength = 16;
    m.frameDurationSeconds = 0.02f;
    ASSERT_EQ(m.melFrames(), 35);
    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(TinyLSEENDBundles::voice(m, 1, 1.0), std::nullopt, true);
    std::vector<std::vector<double>> windows;
    while (LSEENDInput* input = provider.emitNextChunk()) windows.push_back(valuesOf(*input->melFeatures()));
    ASSERT_GE(windows.size(), 3u);
    const std::size_t bands = static_cast<std::size_t>(m.nMels);
    const std::size_t advance = 30 * bands;
    for (std::size_t w = 0; w + 1 < windows.size(); ++w) {
        ASSERT_EQ(windows[w].size(), 35 * bands);
        // Neighbouring windows share 35 - 30 = 5 frames, so the tail of one must equal the head of
        // the next. An advance by anything but a whole chunk would misalign them.
        EXPECT_TRUE(std::equal(windows[w].begin() + static_cast<std::ptrdiff_t>(advance), windows[w].end(),
                               windows[w + 1].begin()))
            << "window " << w;
    }
}

TEST_F(LSEENDFeatureProviderTest, AudioAtAnotherRateIsConvertedAndEmptyAudioAddsNothing) {
    LSEENDFeatureProvider native(metadata_);
    LSEENDFeatureProvider doubled(metadata_);
    native.enqueueAudio(std::vector<float>(4000, 0.0f), std::nullopt, true);
    // 8000 samples at 16 kHz last as long as 4000 at 8 kHz, so both providers should have the same
    // number of chunks ready.
    doubled.enqueueAudio(std::vector<float>(8000, 0.0f), 16000.0, true);
    doubled.enqueueAudio({}, 16000.0, true);
    EXPECT_EQ(native.readyChunks(), doubled.readyChunks());
    // (128 + 4000 - 176) / 480 gives 8 whole chunks, and the last one waits for its right context,
    // which leaves 7.
    EXPECT_EQ(native.readyChunks(), (metadata_.nFFT() / 2 + 4000 - 176) / samplesPerChunk() - 1);

    EXPECT_THROW(doubled.enqueueAudio(std::vector<float>(10, 0.0f), -5.0, true), AudioConverterError);
    EXPECT_EQ(native.readyChunks(), doubled.readyChunks()) << "a failed conversion queues nothing";
}

TEST_F(LSEENDFeatureProviderTest, AFileIsQueuedWholeAndAnUnreadableOneQueuesNothing) {
    const auto file = folder_.path() / "voice.wav";
    testsupport::writeAudioFile(file, TinyLSEENDBundles::voice(metadata_, 2, 0.5), 1, 16000);
    LSEENDFeatureProvider provider(metadata_);
    // The 4000 samples are stored as 16 kHz audio, so conversion to 8 kHz halves them. The
    // returned count is in converted samples.
    EXPECT_EQ(provider.enqueueAudioFile(file), 2000) << "converted to 8 kHz";
    const auto ready = provider.readyChunks();
    EXPECT_GT(ready, 0);
    EXPECT_THROW(provider.enqueueAudioFile(folder_.path() / "missing.wav"), AudioConverterError);
    EXPECT_EQ(provider.readyChunks(), ready);
}

TEST_F(LSEENDFeatureProviderTest, RollbackEmitsExactlyWhatTheSnapshotWouldHave) {
    LSEENDFeatureProvider provider(metadata_);
    provider.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 0, 0.5), std::nullopt, true);
    drainChunks(provider);
    // Two snapshots are taken at the same point: one is moved into the rollback later, the other
    // starts the twin.
    auto snapshot = provider.takeSnapshot();
    LSEENDFeatureProvider twin(metadata_, provider.takeSnapshot());

    provider.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 3, 0.7), std::nullopt, true);
    // Running the model here changes the live state. Had the snapshot shared its arrays with the
    // provider, the rollback would bring back the changed values.
    ASSERT_GT(drainChunks(provider).size(), 3u) << "several chunks run after the snapshot";
    provider.rollback(std::move(snapshot), false);

    const auto after = TinyLSEENDBundles::voice(metadata_, 2, 0.4);
    provider.enqueueAudio(after, std::nullopt, true);
    twin.enqueueAudio(after, std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    twin.drainRightContextWithSilence(true);
    const auto emitted = drainChunks(provider);
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted, drainChunks(twin));
    EXPECT_EQ(stateOf(provider.takeSnapshot().state), stateOf(twin.takeSnapshot().state));
}

TEST_F(LSEENDFeatureProviderTest, RollbackCanKeepTheCurrentState) {
    LSEENDFeatureProvider provider(metadata_);
    provider.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 0, 0.3), std::nullopt, true);
    auto snapshot = provider.takeSnapshot();
    const auto run = drainChunks(provider).size();
    ASSERT_GT(run, 0u);
    const auto advanced = stateOf(provider.takeSnapshot().state);
    // With true only the queues go back and the model state stays where the run left it; the test
    // above passes false and gets both restored.
    provider.rollback(std::move(snapshot), true);
    EXPECT_EQ(stateOf(provider.takeSnapshot().state), advanced);
    EXPECT_EQ(provider.readyChunks(), static_cast<std::int64_t>(run)) << "the queues went back";
}

TEST_F(LSEENDFeatureProviderTest, ResetStartsAFreshStreamWithoutReallocating) {
    LSEENDFeatureProvider fresh(metadata_);
    LSEENDFeatureProvider used(metadata_);
    // Audio at another rate and a full drain leave behind a converter, a running mean, queues and
    // a model state, which the reset has to clear.
    used.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 3, 1.0), 16000.0, true);
    drainChunks(used);
    const auto arrays = used.takeSnapshot().state.arrays().size();
    LSEENDInput* input = nullptr;
    used.enqueueAudio(TinyLSEENDBundles::voice(metadata_, 3, 0.2), std::nullopt, true);
    input = used.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // Keeps the array pointers, not their values: finding the same pointers after the reset shows
    // that the arrays were cleared in place.
    const auto stateArrays = input->state().arrays();
    used.reset();
    EXPECT_EQ(input->state().arrays(), stateArrays);
    EXPECT_EQ(arrays, LSEENDState::arrayCount);

    const auto audio = TinyLSEENDBundles::voice(metadata_, 1, 0.5);
    for (auto* provider : {&fresh, &used}) {
        provider->enqueueAudio(audio, std::nullopt, true);
        provider->drainRightContextWithSilence(true);
    }
    const auto fromFresh = drainChunks(fresh);
    ASSERT_FALSE(fromFresh.empty());
    EXPECT_EQ(fromFresh.front().warmup, 1);
    // A warm-up or mask that did not start over, or samples left from the earlier stream, would
    // show up as a difference from the fresh provider.
    EXPECT_EQ(drainChunks(used), fromFresh);
    EXPECT_EQ(stateOf(used.takeSnapshot().state), stateOf(fresh.takeSnapshot().state));
}

}  // namespace
}  // namespace sonwright

/*
 * Drives a Recorder through a fake audio input, so that buffers arrive exactly when a test calls
 * deliver. Starting opens a stream in the input's current default format; delivered buffers become
 * 16 kHz mono samples, which stop hands back, while one level per buffer goes through the poster
 * given to the constructor. The fixture's poster keeps these level calls in a locked queue until
 * runMainLoop is called, which separates what happens on the audio side from what reaches the
 * owner. A start that fails must leave the recorder stopped.
 */
#include "tamberlo/core/Recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "FakeAudioInput.hpp"
#include "support/ThrowsKind.hpp"
#include "tamberlo/core/TamberloError.hpp"

using tamberlo::AudioInputError;
using tamberlo::Recorder;
using tamberlo::TamberloError;
using testsupport::FakeAudioInput;
using testsupport::ThrowsKind;

namespace {

// A recorder on the fake input whose levels wait in a queue until the test, as the owner's
// main loop, runs them.
class RecorderTest : public ::testing::Test {
protected:
    RecorderTest() {
        recorder.onLevel = [this](float level) { levels.push_back(level); };
    }

    // Runs what the audio thread posted, in order.
    void runMainLoop() {
        // The queue is swapped out under the lock and run after it is released. The audio thread
        // can go on posting meanwhile, and a function that posts again would not deadlock on the
        // non-recursive mutex.
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard guard(postedLock);
            ready.swap(posted);
        }
        for (auto& function : ready) function();
    }

    // Interleaved stereo frames holding `value` in both channels.
    static std::vector<float> stereo(std::size_t frames, float value) { return std::vector<float>(frames * 2, value); }

    // The test keeps a share of the input so that it can deliver buffers and change the fake's
    // state while the recorder uses it.
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    std::mutex postedLock;
    std::deque<std::function<void()>> posted;
    std::vector<float> levels;
    // Declared last, so it is destroyed first: its poster and onLevel use the mutex, the queue and
    // the levels above, which must outlive it.
    Recorder recorder{input, [this](std::function<void()> function) {
                          std::lock_guard guard(postedLock);
                          posted.push_back(std::move(function));
                      }};
};

}  // namespace

TEST(RecorderFormat, IsFloatSixteenKilohertzMono) {
    const auto& format = Recorder::format();
    EXPECT_EQ(format.commonFormat(), platform::CommonFormat::pcmFloat32);
    EXPECT_EQ(format.sampleRate(), 16000.0);
    EXPECT_EQ(format.channelCount(), 1u);
    EXPECT_FALSE(format.isInterleaved());
    // Comparing addresses shows that repeated calls hand out one shared format object, not a new
    // one each time.
    EXPECT_EQ(&format, &Recorder::format());
}

// The level is min(1, 12 × RMS): 0.05 gives 0.6, 1/12 just reaches 1, and -0.9 would give 10.8 but
// is capped. Squaring makes the sign irrelevant, so alternating ±0.05 also gives 0.6. An empty
// chunk must give 0 and not the result of a division by zero.
TEST(RecorderLevel, IsTwelveTimesTheRootMeanSquareAtMostOne) {
    struct Case {
        std::vector<float> chunk;
        float level;
    };
    const Case cases[] = {
        {{}, 0.0f},
        {std::vector<float>(341, 0.0f), 0.0f},
        {std::vector<float>(341, 0.05f), 0.6f},
        {{0.05f, -0.05f, 0.05f, -0.05f}, 0.6f},
        {std::vector<float>(100, 1.0f / 12), 1.0f},
        {std::vector<float>(100, -0.9f), 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(Recorder::level(c.chunk), c.level, 1e-6f) << "chunk of " << c.chunk.size();
    }
}

TEST_F(RecorderTest, ConvertsFortyEightKilohertzStereoToSixteenKilohertzMono) {
    recorder.start();
    EXPECT_TRUE(recorder.isRunning());
    EXPECT_EQ(input->state->requestedFrames, 1024u);
    for (int i = 0; i < 47; ++i) input->deliver(stereo(1024, 0.05f));  // about one second
    const auto samples = recorder.stop();

    EXPECT_FALSE(recorder.isRunning());
    // 48,128 input frames at a third of the rate make about 16,042.7 samples. The tolerance of one
    // covers rounding, so stop must also return what the converter still held back.
    EXPECT_NEAR(static_cast<double>(samples.size()), 47 * 1024 / 3.0, 1);
    // A sample from the middle lies clear of the filter's edges. Its value shows that the two
    // channels are averaged; a sum would give 0.1.
    EXPECT_NEAR(samples[samples.size() / 2], 0.05f, 1e-4f);
    EXPECT_EQ(input->state->stopped, 1);
}

TEST_F(RecorderTest, LevelsReachTheOwnersThreadInCaptureOrder) {
    recorder.start();
    input->deliver(stereo(1024, 0.0f));
    for (int i = 0; i < 4; ++i) input->deliver(stereo(1024, 0.05f));
    for (int i = 0; i < 4; ++i) input->deliver(stereo(1024, 0.5f));
    EXPECT_TRUE(levels.empty()) << "levels must wait for the owner's main loop";

    runMainLoop();
    // One level per buffer; the filter's short delay shifts loudness by about a buffer.
    ASSERT_EQ(levels.size(), 9u);
    EXPECT_EQ(levels[0], 0.0f);
    // Indexes 4 and 8 are the last buffers of the 0.05 and the 0.5 run, where the filter has
    // settled: 12 × 0.05 is 0.6, and 12 × 0.5 is capped at exactly 1.
    EXPECT_NEAR(levels[4], 0.6f, 0.01f);
    EXPECT_EQ(levels[8], 1.0f);
    recorder.stop();
}

TEST_F(RecorderTest, WithoutAPosterLevelsArriveOnTheAudioThread) {
    std::vector<float> direct;
    // A second recorder on the same input; the fixture's own one stays stopped here. With no
    // poster, onLevel runs inside deliver, so its result can be read straight afterwards.
    Recorder unposted(input, nullptr);
    unposted.onLevel = [&](float level) { direct.push_back(level); };
    unposted.start();
    input->deliver(stereo(1024, 0.0f));
    EXPECT_EQ(direct, std::vector<float>{0.0f});
    unposted.stop();
}

TEST_F(RecorderTest, StartingTwiceChangesNothing) {
    recorder.start();
    input->deliver(stereo(1024, 0.1f));
    recorder.start();
    input->deliver(stereo(1024, 0.1f));
    const auto samples = recorder.stop();

    // The second start must neither open another stream nor drop the first buffer: 2,048 frames in
    // total give about 683 samples.
    EXPECT_EQ(input->state->opened, 1);
    EXPECT_NEAR(static_cast<double>(samples.size()), 2048 / 3.0, 1);  // both buffers
}

TEST_F(RecorderTest, StopRightAfterStartGivesNothing) {
    recorder.start();
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_TRUE(recorder.stop().empty());  // stopping when stopped is harmless
}

TEST_F(RecorderTest, EachRecordingReturnsOnlyItsOwnSamplesFromAFreshStream) {
    recorder.start();
    for (int i = 0; i < 10; ++i) input->deliver(stereo(1024, 0.2f));
    const auto first = recorder.stop();

    // The format is looked up at start, so this change affects the next recording. At 16 kHz mono
    // no rate change is needed, and 2,048 frames give about 2,048 samples instead of a third of
    // that.
    input->state->defaultInput = tamberlo::InputFormat{16000, 1};  // the default input changed
    recorder.start();
    std::vector<float> mono(1024, -0.3f);
    input->deliver(mono);
    input->deliver(mono);
    const auto second = recorder.stop();

    EXPECT_EQ(input->state->opened, 2);
    EXPECT_NEAR(static_cast<double>(first.size()), 10 * 1024 / 3.0, 1);
    // An assertion that ends the test, because the next line reads index 1024 and needs the
    // samples to be there.
    ASSERT_NEAR(static_cast<double>(second.size()), 2048, 1);
    EXPECT_NEAR(second[1024], -0.3f, 1e-3f);
}

TEST_F(RecorderTest, NoUsableInputIsNoMicrophone) {
    struct Case {
        const char* name;
        std::optional<tamberlo::InputFormat> input;
    };
    const Case cases[] = {
        {"no default input", std::nullopt},
        {"zero sample rate", tamberlo::InputFormat{0, 1}},
        {"no channels", tamberlo::InputFormat{48000, 0}},
    };
    // All cases share one recorder, so each failed start must also leave it fit for the next
    // attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input->state->defaultInput = c.input;
        EXPECT_THAT([&] { recorder.start(); }, ThrowsKind<TamberloError>(TamberloError::Kind::noMicrophone));
        EXPECT_FALSE(recorder.isRunning());
        EXPECT_FALSE(input->isDelivering());
    }
}

TEST_F(RecorderTest, ASoundSystemThatWillNotStartPassesItsErrorOnAndLeavesTheRecorderStopped) {
    input->state->refusesToStart = true;
    EXPECT_THROW(recorder.start(), AudioInputError);
    EXPECT_FALSE(recorder.isRunning());
    EXPECT_FALSE(input->isDelivering());

    // The same recorder must start normally once the input does, with nothing left over from the
    // failed attempt.
    input->state->refusesToStart = false;
    recorder.start();
    EXPECT_TRUE(recorder.isRunning());
    recorder.stop();
}

TEST_F(RecorderTest, AnAudioThreadAppendsWhileTheOwnerReads) {
    recorder.start();
    std::atomic<bool> done = false;
    std::thread audio([&] {
        for (int i = 0; i < 200; ++i) input->deliver(stereo(1024, 0.01f));
        done = true;
    });
    std::size_t seen = 0;
    // The owner's side polls the count and drains the queue while the other thread appends. The
    // levels vector needs no lock, since it is touched only by this thread.
    while (!done) {
        const std::size_t now = recorder.sampleCount();
        EXPECT_GE(now, seen);  // never shrinks while recording
        seen = now;
        runMainLoop();
    }
    audio.join();
    const auto samples = recorder.stop();
    // Levels posted after the loop's last pass are still queued, so one more run after the join is
    // needed to reach all 200.
    runMainLoop();
    EXPECT_EQ(levels.size(), 200u);
    EXPECT_NEAR(static_cast<double>(samples.size()), 200 * 1024 / 3.0, 1);
}

/*
 * Runs ChatterboxNanoManager over an in-process bundle to check when it loads its models and what
 * it logs. The loader handed to the manager notes each call and can be told to fail, so the tests
 * can count attempts. Synthesis loads on first use, a later initialize finds the models ready, and
 * a failed load leaves the manager able to try again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "InProcessNano.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoManager.hpp"
#include "support/LogCapture.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::InProcessNano;

class ChatterboxNanoManagerTest : public testing::Test {
protected:
    // Steps 0 and 1 give the tokens 0 and 1, then 6562 ends the generation.
    ChatterboxNanoManagerTest() { bundle_.script = [](std::int64_t s) { return s < 2 ? s : 6562; }; }

    // A manager over the in-process bundle whose loader records what it was given and fails
    // while `failures_` is above 0.
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) {
        return ChatterboxNanoManager(
            capacity,
            [this](ChatterboxNanoOutputCapacity given, const DownloadProgressHandler& progress) {
                // Counted before the failure check, so failed attempts are included.
                ++loads_;
                loadedWithProgress_ = static_cast<bool>(progress);
                capacity_ = given;
                if (failures_.load() > 0) {
                    --failures_;
                    throw ChatterboxError::modelNotFound("no cache");
                }
                return bundle_.models(2, 3, given);
            },
            bundle_.dimensions());
    }

    InProcessNano bundle_;
    std::atomic<int> loads_{0};
    std::atomic<int> failures_{0};
    // Starts as true so that a false afterwards proves the loader ran and got no progress handler.
    bool loadedWithProgress_ = true;
    ChatterboxNanoOutputCapacity capacity_ = ChatterboxNanoOutputCapacity::standard;
    testsupport::LogCapture log_;
};

TEST_F(ChatterboxNanoManagerTest, SynthesizeLoadsFirstThenLogsTheTiming) {
    auto nano = manager();
    const auto audio = nano.synthesize("a");
    EXPECT_EQ(audio.sampleRate, 24000);
    // Two spoken tokens plus three appended ones make 5, with two frames each and 480 samples a
    // frame: 4800 samples, or 0.20 s at 24000 Hz, as the log says.
    EXPECT_EQ(audio.samples.size(), 5U * 2 * 480);
    EXPECT_FALSE(loadedWithProgress_);
    const auto messages = log_.messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], "Chatterbox Nano models ready (standard capacity)");
    EXPECT_THAT(messages[1], testing::StartsWith("Synthesized 0.20s (5 tokens): prefill "));

    log_.clear();
    // The models are loaded by now, so this must neither log nor call the loader again.
    nano.initialize([](const DownloadProgress&) {});
    EXPECT_EQ(log_.count(), 0U);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(ChatterboxNanoManagerTest, TheCapacityIsFixedAtCreationAndFailedLoadsAreRetried) {
    failures_ = 1;
    auto nano = manager(ChatterboxNanoOutputCapacity::extended);
    EXPECT_THAT([&] { nano.synthesize("a"); },
                testsupport::ThrowsKind<ChatterboxError>(ChatterboxError::Kind::modelNotFound));
    nano.initialize();
    // One failed attempt and one good one; the failure was not remembered.
    EXPECT_EQ(loads_.load(), 2);
    EXPECT_EQ(capacity_, ChatterboxNanoOutputCapacity::extended);
    EXPECT_TRUE(log_.containsExactly("Chatterbox Nano models ready (extended capacity)", platform::LogType::info));
    EXPECT_EQ(nano.outputCapacity(), ChatterboxNanoOutputCapacity::extended);
}

}  // namespace
}  // namespace sonwright

/*
 * Drives the manager through its public calls, with in-process models in place of downloaded ones,
 * to pin down when it loads and what it logs. The first synthesis triggers the load, later calls
 * reuse the result, and a load that threw leaves the manager ready to try again. One test uses the
 * built-in loader instead, with the network switched off and the cache pointed at an empty folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../download/DownloadTestSupport.hpp"
#include "ChatterboxInProcessModels.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxManager.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::InProcessChatterbox;

// The loader handed to the manager captures this fixture, so a manager must not outlive the test
// body that made it.
class ChatterboxManagerTest : public testing::Test {
protected:
    ChatterboxManagerTest() {
        // Two samplings give tokens 7 and 8 and the third gives 6562, which ends the speech, so
        // results report 2 tokens.
        bundle_.script = [](std::int64_t s) { return s < 2 ? 7 + s : 6562; };
        // 1200 samples at 24000 Hz are 0.05 s, the duration the log line is matched against.
        bundle_.audioLength = 1200;
    }

    // A manager over the in-process bundle; the loader counts its calls and fails while
    // `failures_` is above 0.
    ChatterboxManager manager() {
        return ChatterboxManager(
            [this](const DownloadProgressHandler&) {
                // Counted before the failure check, so a load that throws is counted too.
                ++loads_;
                if (failures_.load() > 0) {
                    --failures_;
                    throw ChatterboxError::downloadFailed("no network");
                }
                return bundle_.models();
            },
            bundle_.dimensions());
    }

    InProcessChatterbox bundle_;
    std::atomic<int> loads_{0};
    std::atomic<int> failures_{0};
    testsupport::LogCapture log_;
};

TEST_F(ChatterboxManagerTest, SynthesizeInitialisesFirstAndLogsTheTiming) {
    auto chatterbox = manager();
    const auto audio = chatterbox.synthesize("a", "en");
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 1200U);
    EXPECT_EQ(loads_.load(), 1);
    const auto messages = log_.messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], "Chatterbox Multilingual models ready");
    EXPECT_THAT(messages[1], testing::MatchesRegex(
                                 "Synthesized 0\\.05s \\(2 tokens\\): prefill [0-9]+ms, decode [0-9]+\\.[0-9]ms/token, "
                                 "flow [0-9]+ms, vocoder [0-9]+ms"));

    // With the models already held, initialize must neither log nor call the loader.
    log_.clear();
    chatterbox.initialize();
    EXPECT_EQ(log_.count(), 0U);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(ChatterboxManagerTest, TimingLineTruncatesAndDividesByTheSteps) {
    ChatterboxSynthesizer::Result result;
    result.samples.resize(80640);  // 3.36 s
    result.tokenCount = 84;
    // 118.9 ms prints as 118, where rounding would give 119; the flow and vocoder times are chosen
    // the same way.
    result.prefillSeconds = 0.1189;
    result.decodeSeconds = 1.2410;
    // One more than the token count, to tell the divisors apart: 1241 ms / 85 is 14.6, while 1241
    // / 84 would print 14.8.
    result.decodeSteps = 85;
    result.flowSeconds = 0.3059;
    result.vocoderSeconds = 0.0979;
    EXPECT_EQ(ChatterboxManager::timingLine(result),
              "Synthesized 3.36s (84 tokens): prefill 118ms, decode 14.6ms/token, flow 305ms, vocoder 97ms");
    // With no steps the decode time is divided by one, so 12.5 ms is printed whole rather than as
    // infinity.
    result.decodeSteps = 0;
    result.decodeSeconds = 0.0125;
    result.samples.clear();
    EXPECT_THAT(ChatterboxManager::timingLine(result), testing::HasSubstr("0.00s (84 tokens)"));
    EXPECT_THAT(ChatterboxManager::timingLine(result), testing::HasSubstr("decode 12.5ms/token"));
}

TEST_F(ChatterboxManagerTest, AFailedFirstLoadIsTriedAgain) {
    failures_ = 1;
    auto chatterbox = manager();
    EXPECT_THAT([&] { chatterbox.synthesize("a", "en"); },
                testsupport::ThrowsKind<ChatterboxError>(ChatterboxError::Kind::downloadFailed));
    EXPECT_FALSE(log_.contains("models ready"));
    EXPECT_NO_THROW(chatterbox.synthesize("a", "en"));
    // One failed call and one good one: the failure is not remembered.
    EXPECT_EQ(loads_.load(), 2);
}

TEST_F(ChatterboxManagerTest, OverlappingFirstCallsShareOneLoad) {
    auto chatterbox = manager();
    std::vector<std::jthread> callers;
    std::atomic<int> spoken{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (!chatterbox.synthesize("a", "en").samples.empty()) ++spoken;
        });
    }
    // Destroying the jthreads joins them, so both counters are final when read below.
    callers.clear();
    EXPECT_EQ(spoken.load(), 4);
    EXPECT_EQ(loads_.load(), 1);
}

TEST(ChatterboxManagerDefaultLoader, OfflineWithoutACacheFailsEachCallAndTriesAgain) {
    const testsupport::TemporaryDirectory cache;
    // Both variables point at the empty folder, so models cached on the machine running the test
    // cannot be found.
    const testsupport::ScopedEnvironment environment{
        {{"XDG_CACHE_HOME", cache.path().string()}, {"HOME", cache.path().string()}}};
    const testsupport::LogCapture log;
    ModelHub::setOfflineMode(true);
    ChatterboxManager chatterbox;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT([&] { chatterbox.synthesize("Hej", "sv"); },
                    testsupport::ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    }
    // The flag is static and outlives the test, so it is put back here; the EXPECT checks above do
    // not return early and skip it.
    ModelHub::setOfflineMode(false);
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"),
              2);
    // The models folder is created even though the download itself is refused.
    EXPECT_TRUE(std::filesystem::is_directory(cache.path() / "sonwright" / "Models"));
}

}  // namespace
}  // namespace sonwright

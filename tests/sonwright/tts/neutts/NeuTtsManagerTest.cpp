/*
 * Runs NeuTtsManager against a tiny model repository written to a temporary folder, with a loader
 * that counts its calls and can be told to fail. The model values are chosen so that each
 * synthesis yields 50 speech codes, which makes sample counts and the log line predictable. The
 * tests follow the manager from its first load, through reuse of the loaded models, to recovery
 * after failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "sonwright/tts/neutts/NeuTtsManager.hpp"
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNeuTtsRepository.hpp"

namespace sonwright {
namespace neuttsmanagertest {

using Repo = testsupport::TinyNeuTtsRepository;

class NeuTtsManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // Top-k 1 walks the speech codes; the end token wins from the 51st draw on.
        Repo::Options options;
        options.prefillLogits.assign(16, 0.0);
        options.prefillLogits[Repo::speech0] = 1.0;
        options.decodeTable.assign(16 * 16, 0.0);
        for (std::int64_t id = Repo::speech0; id < 16; ++id) {
            // Each row names the code that follows: speech0 leads to speech0 + 1, and speech0 + 7
            // wraps round to speech0, so the walk never leaves the eight codes.
            options.decodeTable[static_cast<std::size_t>(id * 16 + Repo::speech0 + (id + 1 - Repo::speech0) % 8)] = 1.0;
        }
        options.kvK.assign(32, 0.0);
        options.kvK[Repo::speechEnd] = 5.0;
        Repo::write(folder_.path() / "neutts-2e", options);
    }

    // A manager over the tiny repository; the loader counts its calls, remembers whether it
    // got a progress handler and fails while `failures_` is above 0.
    NeuTtsManager manager() {
        // The loader captures this fixture, so a manager must not outlive the test that made it.
        return NeuTtsManager(
            [this](const DownloadProgressHandler& progressHandler) {
                ++loads_;
                withProgress_ = static_cast<bool>(progressHandler);
                if (failures_.load() > 0) {
                    --failures_;
                    throw std::runtime_error("no network");
                }
                return NeuTtsModels::load(folder_.path(), progressHandler);
            },
            {.layerCount = 2, .layerCacheValues = 16});
    }

    testsupport::TemporaryDirectory folder_;
    std::atomic<int> loads_{0};
    std::atomic<bool> withProgress_{false};
    std::atomic<int> failures_{0};
    testsupport::LogCapture log_;
};

TEST_F(NeuTtsManagerTest, SynthesizeLoadsWithoutProgressThenASecondInitializeIsSilent) {
    auto neutts = manager();
    const auto audio = neutts.synthesize("hi", "steven", "happy", 1.0f, 1, 0);
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 50U);
    EXPECT_EQ(loads_.load(), 1);
    EXPECT_FALSE(withProgress_.load());
    const auto messages = log_.messages();
    EXPECT_THAT(messages, testing::Contains("NeuTTS-2E models ready"));
    // 50 samples at 24,000 per second last about 0.002 s, which prints as 0.00s.
    EXPECT_THAT(messages.back(), testing::MatchesRegex("Synthesized 0\\.00s \\(50 codes\\): prefill [0-9]+ms, "
                                                       "decode [0-9]+\\.[0-9]ms/token, codec [0-9]+ms"));

    log_.clear();
    // With the models loaded, the handler is of no use: the loader is not called again and nothing
    // is logged.
    neutts.initialize([](const DownloadProgress&) {});
    EXPECT_EQ(log_.count(), 0U);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(NeuTtsManagerTest, TimingLineTruncatesAndDividesByTheDrawnTokens) {
    // The milliseconds are cut, not rounded: 85.9 gives 85 and 40.9 gives 40. Decoding divides by
    // the 115 drawn tokens, 1300 / 115 = 11.3; dividing by the 120 codes would give 10.8.
    NeuTtsSynthesizer::Result result;
    result.samples.resize(57600);  // 2.4 s
    result.codeCount = 120;
    result.prefillSeconds = 0.0859;
    result.decodeSeconds = 1.3;
    result.generatedTokenCount = 115;
    result.codecSeconds = 0.0409;
    EXPECT_EQ(NeuTtsManager::timingLine(result),
              "Synthesized 2.40s (120 codes): prefill 85ms, decode 11.3ms/token, codec 40ms");
    // With no drawn token the divisor is 1, so 12.5 ms stays 12.5.
    result.generatedTokenCount = 0;
    result.decodeSeconds = 0.0125;
    EXPECT_THAT(NeuTtsManager::timingLine(result), testing::HasSubstr("decode 12.5ms/token"));
}

TEST_F(NeuTtsManagerTest, FailuresLeaveTheManagerAsItWas) {
    failures_ = 1;
    auto neutts = manager();
    EXPECT_THROW(neutts.initialize(), std::runtime_error);
    EXPECT_FALSE(log_.contains("models ready"));
    // Speaker names are case-sensitive. The models load before the name is refused, so this call
    // brings the loader count to 2.
    EXPECT_THAT([&] { neutts.synthesize("hi", "Emily"); },
                testsupport::ThrowsKind<NeuTtsPrompt::PromptError>(NeuTtsPrompt::PromptError::Kind::unknownSpeaker));
    EXPECT_EQ(loads_.load(), 2) << "the failed load was tried again";
    EXPECT_EQ(neutts.synthesize("hi", "emily", "neutral", 1.0f, 1).samples.size(), 50U);
    EXPECT_EQ(loads_.load(), 2) << "a failed synthesis keeps the models";
}

}  // namespace neuttsmanagertest
}  // namespace sonwright

/*
 * Runs the batch engine end to end on generated model bundles whose speech is coded so that the
 * exact transcript is known beforehand. The suite setup writes one bundle folder per variant, each
 * differing from the plain one in a single option, and a helper loads a new engine from the folder
 * a test names. The tests follow the audio through window layout, encoder output checks, decoding
 * and token timings, and also cover the choice of compute units and the buffer that finish()
 * empties.
 */
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testing::HasSubstr;
using testsupport::monoBuffer;
using testsupport::ThrowsKind;
using testsupport::TinyUnifiedBundleOptions;
using testsupport::TinyUnifiedBundles;
using testsupport::WhatIs;

class UnifiedAsrManagerTest : public testing::Test {
protected:
    // The bundles are written once for the suite, which works because the tests only read them.
    // Each variant starts as a copy of plain, so streamingEncoders stays off in all of them.
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        TinyUnifiedBundleOptions plain;
        plain.streamingEncoders = false;
        TinyUnifiedBundles::write(folder_->path() / "plain", plain);
        TinyUnifiedBundleOptions missing = plain;
        missing.missingFromVocabulary = {5};
        TinyUnifiedBundles::write(folder_->path() / "missing", missing);
        TinyUnifiedBundleOptions noLength = plain;
        noLength.encoderWithoutLength = true;
        TinyUnifiedBundles::write(folder_->path() / "nolength", noLength);
        TinyUnifiedBundleOptions integers = plain;
        integers.encoderType = "int32";
        TinyUnifiedBundles::write(folder_->path() / "integers", integers);
        TinyUnifiedBundleOptions half = plain;
        half.encoderType = "fp16";
        TinyUnifiedBundles::write(folder_->path() / "half", half);
        speech_ = new TinyUnifiedBundles::Speech(TinyUnifiedBundles::speech(40.0, 3));
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete speech_;
    }

    // Gives each caller a new engine, so buffered audio and decoder state cannot pass from one
    // test to the next. The kind must be one of the subfolder names written by SetUpTestSuite.
    static std::unique_ptr<UnifiedAsrManager> loaded(const std::string& kind = "plain",
                                                     std::optional<coreml::MLModelConfiguration> configuration = {}) {
        auto engine = std::make_unique<UnifiedAsrManager>(configuration);
        engine->loadModelsFrom(folder_->path() / kind);
        return engine;
    }

    // Plain pointers, filled before the first test and deleted after the last, so both objects end
    // with the suite and not during static destruction.
    static inline testsupport::TemporaryDirectory* folder_ = nullptr;
    static inline TinyUnifiedBundles::Speech* speech_ = nullptr;
};

TEST_F(UnifiedAsrManagerTest, WindowsOverlapByTwoSecondsAndStartOnlyWhereTheyReachPastTheOverlap) {
    const UnifiedBatchLayout layout{UnifiedConfig{}};
    // The window is 187 frames of 1,280 samples, and starts lie 239,360 − 32,000 = 207,360 samples
    // apart. A further start needs more than 32,000 samples after it, because the window before
    // already covers that many: a total of 239,361 leaves 32,001 and gets a second window, while
    // 239,360 leaves exactly 32,000 and does not.
    EXPECT_EQ(layout.windowSamples(), 239'360);
    EXPECT_EQ(layout.overlapSamples(), 32'000);
    const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> cases{
        {0, {}},
        {1, {0}},
        {239'360, {0}},
        {239'361, {0, 207'360}},
        {207'360 + 32'000, {0}},  // a window that would begin inside the overlap tail
        {207'360 * 2 + 32'001, {0, 207'360, 414'720}},
    };
    for (const auto& [total, starts] : cases) EXPECT_EQ(layout.chunkStarts(total), starts) << total;
}

TEST_F(UnifiedAsrManagerTest, FortySecondsOfCodedSpeechReadBackWithNoWordDoubledAtTheSeams) {
    auto engine = loaded();
    // Forty seconds are 640,000 samples, so the default layout gives windows at 0, 207,360 and
    // 414,720; a fourth at 622,080 would have only 17,920 samples left. The text matches only if
    // tokens heard by two windows in an overlap are kept once.
    const auto result = engine->transcribeWithTimings(speech_->samples);
    EXPECT_EQ(result.text, speech_->text);
    // The same engine runs a second time, so nothing left over from the first run may change the
    // text.
    EXPECT_EQ(engine->transcribe(speech_->samples), speech_->text);
    ASSERT_EQ(result.tokenTimings.size(), speech_->ids.size());
    // A timing keeps the space that opens its word, even for the first token, whereas the full
    // text starts without one.
    EXPECT_EQ(result.tokenTimings.front().token, " w" + std::to_string(speech_->ids.front()));
    EXPECT_FLOAT_EQ(result.tokenTimings.front().confidence, 0.75f);
    for (std::size_t i = 1; i < result.tokenTimings.size(); ++i) {
        EXPECT_LE(result.tokenTimings[i - 1].endTime, result.tokenTimings[i].startTime + 1e-9) << i;
    }
    EXPECT_LE(result.tokenTimings.back().endTime, 40.0);

    // A token starting inside the previous one shortens it; the last ends by the clip's end, or
    // at its own start when it starts past it.
    const std::unordered_map<std::int64_t, std::string> vocabulary{{1, "\u2581a"}, {2, "b"}};
    // Frame 10 starts at 10 × 0.08 = 0.8 s. The first token is cut to 0.8 by the start of id 2,
    // not to 0.88 by id 9, which yields no timing. The last token would run past the clip, so it
    // stops at 0.85.
    const auto clipped = UnifiedAsrManager::tokenTimings(std::vector<ChunkToken>{{1, 10, 0.5f, 0}, {9, 11, 0.5f, 0}, {2, 10, 0.5f, 0}},
                                                         0.08, vocabulary, 0.85);
    ASSERT_EQ(clipped.size(), 2u);  // id 9 has no piece
    EXPECT_EQ(clipped[0].token, " a");
    EXPECT_DOUBLE_EQ(clipped[0].endTime, 0.8);
    EXPECT_DOUBLE_EQ(clipped[1].endTime, 0.85);
    // Frame 20 starts at 1.6 s, beyond the 1.0 s clip, so cutting at the clip's end would give a
    // negative duration.
    const auto late = UnifiedAsrManager::tokenTimings(std::vector<ChunkToken>{{2, 20, 0.5f, 0}}, 0.08, vocabulary, 1.0);
    EXPECT_DOUBLE_EQ(late[0].endTime, late[0].startTime);
}

TEST_F(UnifiedAsrManagerTest, AnIdOutsideTheVocabularyAddsNoTextAndNoTiming) {
    auto engine = loaded("missing");
    const auto speech = TinyUnifiedBundles::speech(6.0, 11);
    std::string expected;
    std::size_t kept = 0;
    // Separators depend on the words kept so far, not on the position, so a skipped id leaves no
    // double or leading space: ids 5, 3, 5, 9 would give "w3 w9".
    for (const auto id : speech.ids) {
        if (id == 5) continue;
        expected += (expected.empty() ? "w" : " w") + std::to_string(id);
        ++kept;
    }
    const auto result = engine->transcribeWithTimings(speech.samples);
    EXPECT_EQ(result.text, expected);
    EXPECT_EQ(result.tokenTimings.size(), kept);
}

TEST_F(UnifiedAsrManagerTest, DecoderAndJointRunOnTheCpuAndTheInt8EncoderOnCpuAndNeuralEngine) {
    // Asking for all units is the one request here that the int8 encoder narrows; decoder and
    // joint ignore the request and stay on the CPU.
    const auto engine = loaded("plain", coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::all});
    EXPECT_EQ(engine->encoderModel()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(engine->decoderModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(engine->jointDecisionModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // Another request is kept as it is; the fp16 encoder takes the configuration unchanged.
    EXPECT_EQ(loaded("plain", coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndGPU})
                  ->encoderModel()->configuration().computeUnits,
              MLComputeUnits::cpuAndGPU);
    UnifiedAsrManager fp16(coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::all}, {},
                           UnifiedEncoderPrecision::fp16);
    fp16.loadModelsFrom(folder_->path() / "plain");
    EXPECT_EQ(fp16.encoderModel()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(UnifiedAsrManager().mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(UnifiedAsrManagerTest, FinishKeepsTheAudioWhenItFailsAndTranscribesItOnRetry) {
    UnifiedAsrManager engine;
    std::vector<std::string> heard;
    engine.setPartialTranscriptCallback([&](const std::string& text) { heard.push_back(text); });
    const auto speech = TinyUnifiedBundles::speech(5.0, 2);
    engine.appendAudio(monoBuffer(speech.samples));
    // Without models this must neither throw nor drop the samples, since the retry below still
    // needs them.
    engine.processBufferedAudio();
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_THAT([&] { engine.finish(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));

    engine.loadModelsFrom(folder_->path() / "plain");
    EXPECT_EQ(engine.finish(), speech.text);
    EXPECT_EQ(engine.getPartialTranscript(), speech.text);
    EXPECT_EQ(engine.finish(), "");  // nothing buffered any more
    // Two entries show that neither processBufferedAudio() nor the failed finish() reached the
    // callback, while a finish() on an empty buffer reports an empty text.
    EXPECT_EQ(heard, (std::vector<std::string>{speech.text, ""}));

    engine.cleanup();
    EXPECT_THAT([&] { engine.transcribe(speech.samples); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
}

TEST_F(UnifiedAsrManagerTest, EncoderOutputsAreCheckedBeforeTheirFramesAreRead) {
    const auto speech = TinyUnifiedBundles::speech(3.0, 1);
    const auto& samples = speech.samples;
    EXPECT_EQ(loaded("half")->transcribe(samples), speech.text);  // 16-bit floats are widened
    // Loading happens inside the lambda as well, so the message, and not only the error kind, ties
    // the failure to the encoder.
    EXPECT_THAT([&] { loaded("nolength")->transcribe(samples); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs(HasSubstr("Unified encoder failed to produce output"))));
    EXPECT_THAT([&] { loaded("integers")->transcribe(samples); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("encoder"))));
}

}  // namespace
}  // namespace sonwright

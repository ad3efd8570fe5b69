// Whole offline runs on the tiny bundles (loaded from disk, no hub): the two preparation
// workers, their progress, their failures and a stop request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <stop_token>

#include "../DiarizerTestSupport.hpp"
#include "OfflineTestSupport.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "sonwright/shared/AudioSourceError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/AudioFixtures.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = OfflineDiarizationError::Kind;
using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Gives each test one folder for the models and a second one that TMPDIR points to, so converted
// audio lands where the tests can count it.
class OfflineDiarizerPipeline : public testing::Test {
protected:
    OfflineDiarizerManager managerWith(OfflineDiarizerModels models,
                                       OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
        OfflineDiarizerManager manager(std::move(config));
        manager.initialize(std::move(models));
        return manager;
    }

    // Temporary files of converted audio still in the temporary folder.
    std::size_t convertedFilesLeft() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temporary_.path())) {
            // Counts only names with this prefix, since the tests also write their own WAV files
            // to this folder. The search does not enter subfolders.
            count += entry.path().filename().string().starts_with("sonwright-streaming-");
        }
        return count;
    }

    testsupport::TemporaryDirectory models_;
    testsupport::TemporaryDirectory temporary_;
    // Declared after temporary_ because its initializer reads that folder's path. On destruction
    // it goes first, while the folder still exists.
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
};

// Progress has to be complete even when the run ends in an error: the half-second case reports its
// one window and then throws. The totals fit one window for each started two seconds, so 35 s
// gives 18, 0.5 s gives 1 and no samples give none.
TEST_F(OfflineDiarizerPipeline, ProgressCountsTheWindowsInOrderOnTheWayToTheAnswer) {
    struct Case {
        const char* name;
        double seconds;
        Progress progress;
    };
    Progress eighteen;
    for (std::int64_t i = 1; i <= 18; ++i) eighteen.emplace_back(i, 18);
    const std::vector<Case> cases = {
        {"35 s of speech", 35.0, eighteen},
        // One window in which the speaker covers less than a fifth: no embedding at all.
        {"half a second", 0.5, {{1, 1}}},
        {"no samples", 0.0, {}},
    };
    auto manager = managerWith(offlinetest::tinyModels(models_.path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Progress progress;
        // Writes to a local by reference, so the list is compared only after process has returned
        // or thrown.
        const auto record = [&](std::int64_t done, std::int64_t expected) { progress.emplace_back(done, expected); };
        const auto audio = offlinetest::codedAudio(c.seconds, {{0.0, c.seconds, 0.4f}});
        if (c.seconds >= 30.0) {
            const auto result = manager.process(audio, record);
            ASSERT_EQ(result.segments.size(), 1u);
            EXPECT_EQ(result.segments[0].speakerId, "S1");
        } else {
            EXPECT_THAT([&] { manager.process(audio, record); },
                        ThrowsKind<OfflineDiarizationError>(Kind::noSpeechDetected, WhatIs("No speech detected in audio")));
        }
        EXPECT_EQ(progress, c.progress);
    }
}

TEST_F(OfflineDiarizerPipeline, AnEmbeddingFailureReachesTheCallerAndRemovesTheConvertedFile) {
    auto models = offlinetest::tinyModels(models_.path());
    // The wrapper below takes this model's place in the struct, so the pointer is kept to forward
    // predictions to the real bundle.
    const auto bundle = models.embeddingModel;
    // Shared, so that copies of the closure count in one place, and atomic, so that calls from
    // different threads do not lose a step.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // One warm-up prediction, then four windows' worth of speakers, then a failure.
    models.embeddingModel = offlinetest::functionModel(
        bundle->modelDescription().inputs, bundle->modelDescription().outputs,
        [bundle, calls](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            // Calls 1 to 5 are forwarded and call 6 throws. The count goes up before forwarding,
            // so the failing call never reaches the bundle, and a seventh would succeed again.
            if (++*calls == 6) throw std::runtime_error("embedding model failed");
            const auto outputs = bundle->prediction(inputs);
            return offlinetest::Outputs{{"embedding", outputs->multiArray("embedding")}};
        });
    auto manager = managerWith(models);
    const auto file = temporary_.path() / "turns.wav";
    testsupport::writeAudioFile(file, offlinetest::codedAudio(60.0, offlinetest::rotatingTurns(60.0, 5.0)), 1, 16'000);

    // The exception must reach the calling thread with its text unchanged.
    EXPECT_THAT([&] { manager.process(file); }, testing::ThrowsMessage<std::runtime_error>("embedding model failed"));
    EXPECT_EQ(convertedFilesLeft(), 0u);
    EXPECT_TRUE(manager.hasModels());
}

TEST_F(OfflineDiarizerPipeline, AStopRequestEndsBothWorkersWithCancellation) {
    auto manager = managerWith(offlinetest::tinyModels(models_.path()));
    std::stop_source stop;
    const auto audio = offlinetest::codedAudio(60.0, offlinetest::rotatingTurns(60.0, 5.0));
    // Requested from the segmentation worker while windows are still on their way.
    const auto stopAtThird = [&](std::int64_t done, std::int64_t) {
        // The 60 s of audio make 30 windows, so the request comes with 27 still to do.
        if (done == 3) stop.request_stop();
    };
    EXPECT_THROW(manager.prepare(audio, stopAtThird, stop.get_token()), CancellationError);

    std::stop_source already;
    already.request_stop();
    // With the token stopped before the call, the run must throw rather than return a partial
    // answer, even though no progress callback is given.
    EXPECT_THROW(manager.process(audio, {}, already.get_token()), CancellationError);
    // The manager is left as it was: the next run completes.
    EXPECT_EQ(manager.prepare(audio).segmentation.numChunks, 30);
}

TEST_F(OfflineDiarizerPipeline, BadConfigurationsAndMissingInputFailBeforeAnyWork) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = 0;
    // Construction accepts the zero batch size; it is process that refuses it. This manager was
    // given no models either, so the error kind also shows that the configuration is checked
    // before their absence matters.
    OfflineDiarizerManager invalid(config);
    const auto file = temporary_.path() / "short.wav";
    testsupport::writeAudioFile(file, offlinetest::codedAudio(3.0, {{0.0, 3.0, 0.2f}}), 1, 16'000);
    EXPECT_THAT([&] { invalid.process(file); }, ThrowsKind<OfflineDiarizationError>(Kind::invalidBatchSize));
    EXPECT_EQ(convertedFilesLeft(), 0u);
    EXPECT_FALSE(invalid.hasModels());

    auto manager = managerWith(offlinetest::tinyModels(models_.path()));
    // The explicit pointer type picks the source overload. A null source must be reported as an
    // error, not dereferenced.
    EXPECT_THAT([&] { manager.process(std::shared_ptr<const AudioSampleSource>(), 0.0); },
                ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs("Processing failed: No audio source given")));
    const auto source = std::make_shared<const ArrayAudioSampleSource>(offlinetest::codedAudio(12.0, {{0.0, 12.0, 0.2f}}));
    // The source itself is valid, so the loading time is the only reason to fail: it must be
    // finite and not negative.
    for (const double seconds : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THAT([&] { manager.process(source, seconds); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs(testing::HasSubstr("Audio loading time"))));
    }
    // A missing file keeps the audio source's own error type, unlike the other failures in this
    // test.
    EXPECT_THAT([&] { manager.process(temporary_.path() / "missing.wav"); }, ThrowsKind<AudioSourceError>(AudioSourceError::Kind::processingFailed));
}

}  // namespace
}  // namespace sonwright

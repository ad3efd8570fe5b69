// The detector fetched from a hub repository served on the loopback interface: a tiny bundle
// in the real format, downloaded into a temporary data folder, scoring a WAV file the test
// writes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>

#include "../download/DownloadTestSupport.hpp"
#include "../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/vad/VadManager.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyVadBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// 5,696 samples in all, about 0.36 s at 16 kHz. Each boundary may miss the true edge of its
// stretch by this much in either direction.
constexpr std::int64_t tolerance = 1'600 + 4'096;  // the padding and one chunk

// Half-open range in samples: start is the first loud sample and end is the first silent one after
// it.
struct Stretch {
    std::int64_t start;
    std::int64_t end;
};

// Silence with loud stretches (a 440 Hz sine of amplitude 0.8) at 16 kHz.
std::vector<float> signalWith(std::int64_t length, const std::vector<Stretch>& stretches) {
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    for (const auto& stretch : stretches) {
        for (std::int64_t i = stretch.start; i < stretch.end; ++i) {
            // The sine's phase follows the absolute sample index, not the distance from the start
            // of the stretch, so a stretch need not begin at a zero crossing.
            samples[static_cast<std::size_t>(i)] =
                static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16'000));
        }
    }
    return samples;
}

// Runs a local hub and points the process at it through environment variables, so a VadManager
// built without arguments downloads from server_ into data_. The offline mode and the registry are
// static state shared by the whole process, which is why they are reset both before and after each
// test.
class VadManagerHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        testsupport::TinyVadBundles::write(source.path());
        // The bundle is written to a folder local to SetUp, and each regular file is handed to the
        // hub by content, under its path relative to that folder with forward slashes. Directories
        // are skipped, as their names are already part of those paths.
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                hub_.setFile(fs::relative(entry.path(), source.path()).generic_string(),
                             testsupport::readFile(entry.path()));
            }
        }
    }
    // Some tests switch the offline mode on and leave it on, so without this reset the next test
    // in the process would inherit it.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // The folder used when no base folder is given. It lies under data_ because XDG_DATA_HOME
    // points there.
    fs::path defaultModels() const { return data_.path() / "Sonwright" / "Models"; }

    // The declaration order matters. Members are built from top to bottom, and hub_ needs server_
    // while environment_ needs both server_ and data_. Destruction runs the other way, so the
    // variables are restored before the folder and the server they name go away.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::vad)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;  // retries of failed transfers do not wait
};

TEST_F(VadManagerHubTest, FindsTwoLoudStretchesInAFileFromEndToEnd) {
    // At 16 kHz the stretches run from 1.0 to 2.5 s and from 4.5 to 5.7 s. The 2 s of silence
    // between them keep them apart as two segments.
    const std::vector<Stretch> stretches{{16'000, 40'000}, {72'000, 91'200}};
    const auto wav = data_.path() / "speech.wav";
    testsupport::writeAudioFile(wav, signalWith(107'200, stretches), 1, 16'000);
    const auto samples = AudioConverter().resampleAudioFile(wav);

    VadManager manager;
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(defaultModels() / "silero-vad" / ModelNames::VAD::sileroVadFile));
    EXPECT_EQ(manager.vadModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log_.contains("VAD model loaded successfully"));
    const auto messages = log_.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return std::regex_match(message, std::regex("VAD system initialized in [0-9]+\\.[0-9]{2}s"));
    }));

    const auto results = manager.process(wav);
    // Rounds up, since a partial last chunk is scored too: 107,200 samples are 26 full chunks and
    // 704 samples more, which gives 27 results.
    ASSERT_EQ(results.size(), (samples.size() + 4'095) / 4'096);
    const auto& config = VadSegmentationConfig::defaultConfig;
    const auto segments = manager.segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
    ASSERT_EQ(segments.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LE(std::abs(segments[k].startSample(16'000) - stretches[k].start), tolerance);
        EXPECT_LE(std::abs(segments[k].endSample(16'000) - stretches[k].end), tolerance);
    }
    // Segmenting the samples directly must give exactly what scoring first and segmenting the
    // results gave.
    EXPECT_EQ(manager.segmentSpeech(samples, config), segments);

    const auto audio = manager.segmentSpeechAudio(samples, config);
    ASSERT_EQ(audio.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) {
        // The expected audio is cut from the samples at the segment's own boundaries, so this
        // compares the slices with the segments and not with the original stretches.
        const auto start = samples.begin() + segments[k].startSample(16'000);
        EXPECT_EQ(audio[k], std::vector<float>(start, start + segments[k].sampleCount(16'000)));
    }

    // Live: one start and one end per stretch, near its edges.
    auto state = VadManager::makeStreamState();
    std::vector<VadStreamEvent> events;
    // The last piece is shorter than a chunk, 704 samples for a signal of 107,200, and is passed
    // on at its real length.
    for (std::size_t offset = 0; offset < samples.size(); offset += 4'096) {
        const auto length = std::min<std::size_t>(4'096, samples.size() - offset);
        // The state goes in and comes back as part of the step, so it has to be stored before the
        // next call. Otherwise each chunk would be judged as if it were the first.
        const auto step = manager.processStreamingChunk(std::span(samples).subspan(offset, length), state, config, true, 2);
        state = step.state;
        if (step.event) events.push_back(*step.event);
    }
    // The count covers the samples handed in, so the short last chunk adds its real length and not
    // a full 4,096.
    EXPECT_EQ(state.processedSamples, static_cast<std::int64_t>(samples.size()));
    ASSERT_EQ(events.size(), 4U);
    // Events arrive in signal order, so the even positions hold the starts and the odd ones the
    // ends.
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto& start = events[2 * k];
        const auto& end = events[2 * k + 1];
        EXPECT_TRUE(start.isStart());
        EXPECT_TRUE(end.isEnd());
        EXPECT_LE(std::abs(start.sampleIndex - stretches[k].start), tolerance);
        EXPECT_LE(std::abs(end.sampleIndex - stretches[k].end), tolerance);
        ASSERT_TRUE(start.time);
        // 160 samples are a hundredth of a second, so this is the time in seconds rounded to two
        // decimals. An index of 14,784 gives 92.4, which rounds to 92 and so to 0.92 s.
        EXPECT_DOUBLE_EQ(*start.time, std::round(static_cast<double>(start.sampleIndex) / 160) / 100);
    }
}

TEST_F(VadManagerHubTest, AGivenBaseFolderHoldsTheModelsAndIsReusedWithoutTheHub) {
    const auto base = data_.path() / "elsewhere";
    VadManager first({.computeUnits = coreml::MLComputeUnits::cpuOnly}, base);
    EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile));
    EXPECT_FALSE(fs::exists(defaultModels()));
    EXPECT_EQ(first.vadModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);

    // Taken after the first detector has downloaded everything. An unchanged count after the
    // second one shows that it loaded the model from the base folder alone.
    const auto requests = server_.requests().size();
    VadManager second(VadConfig::defaultConfig, base);
    EXPECT_EQ(server_.requests().size(), requests);
    // A constant 0.25 scores twice its mean, exactly 0.5, so the reused files are shown to run and
    // not merely to exist.
    EXPECT_EQ(second.processChunk(std::vector<float>(4'096, 0.25f)).probability, 0.5f);
}

// The hub client's error for the same request, to compare with what reaches the detector's caller.
DownloadError hubError(const fs::path& models) {
    // Leaving the try block normally means that the load succeeded, and the throw at the end then
    // stops the test instead of returning a made-up error.
    try {
        ModelHub::loadModels(Repo::vad, {std::string(ModelNames::VAD::sileroVadFile)}, models);
    } catch (const DownloadError& error) {
        return error;
    }
    throw std::logic_error("the hub client did not fail");
}

TEST_F(VadManagerHubTest, HubFailuresReachTheCallerUnchanged) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        DownloadError::Kind kind;
    } cases[] = {
        {"the repository lacks the model",
         [&] { hub_.setListing("", R"([{"type": "file", "path": "README.md", "size": 2}])"); },
         DownloadError::Kind::modelNotFound},
        {"a file of the repository answers 404",
         [&] {
             hub_.setInterceptor([this](const LoopbackHttpServer::Request& request) -> std::optional<LoopbackHttpServer::Reply> {
                 if (!request.path().starts_with(hub_.resolvePrefix())) return std::nullopt;
                 return LoopbackHttpServer::Reply::withStatus(404, "Entry not found");
             });
         },
         DownloadError::Kind::modelNotFound},
        {"the repository listing answers 404",
         [&] {
             hub_.setInterceptor([](const LoopbackHttpServer::Request&) {
                 return std::optional(LoopbackHttpServer::Reply::withStatus(404, R"({"error":"Repository not found"})"));
             });
         },
         DownloadError::Kind::invalidResponse},
        {"offline with an empty cache", [] { ModelHub::setOfflineMode(true); }, DownloadError::Kind::modelMissing},
    };
    // The cases run in one fixture, so what a case arranges is not undone before the next. Offline
    // mode stays on until TearDown, and a case added after the offline one would run offline as
    // well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Offline, the error names the folder it looked in, and nothing is written there.
        const bool offline = c.kind == DownloadError::Kind::modelMissing;
        // Offline, the probe must look in the detector's own folder, because the message contains
        // that path and is compared in full. Otherwise it uses a separate folder, so that nothing
        // it downloads can end up where the detector looks.
        const auto expected = hubError(offline ? defaultModels() : data_.path() / "probe");
        EXPECT_EQ(expected.kind(), c.kind) << expected.what();
        EXPECT_THAT([] { VadManager manager; }, ThrowsKind<DownloadError>(c.kind, WhatIs(std::string(expected.what()))));
        EXPECT_FALSE(fs::exists(defaultModels() / "silero-vad" / ModelNames::VAD::sileroVadFile));
    }
}

TEST_F(VadManagerHubTest, OfflineWithoutTheModelTheErrorNamesTheFolderItLookedIn) {
    ModelHub::setOfflineMode(true);
    const fs::path folder = defaultModels() / "silero-vad";
    EXPECT_THAT([] { VadManager manager; },
                ThrowsKind<DownloadError>(DownloadError::Kind::modelMissing,
                                          WhatIs("Sonwright offline mode: required models missing for silero-vad: " +
                                                 std::string(ModelNames::VAD::sileroVadFile) + " (looked in " + folder.string() + ")")));
    // A given base folder gets "Models" and the repository's folder appended, and the error has to
    // show that full path.
    const fs::path given = data_.path() / "eigene";
    EXPECT_THAT([&] { VadManager manager(VadConfig::defaultConfig, given); },
                ThrowsKind<DownloadError>(DownloadError::Kind::modelMissing,
                                          WhatIs(HasSubstr("(looked in " + (given / "Models" / "silero-vad").string() + ")"))));
}

}  // namespace
}  // namespace sonwright

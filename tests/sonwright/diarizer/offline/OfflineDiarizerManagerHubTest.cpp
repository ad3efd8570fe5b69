// The offline diarizer getting its models from a hub repository served on the loopback
// interface (tiny bundles in the real format) and diarizing a coded recording end to end.
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "OfflineTestSupport.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "support/AudioFixtures.hpp"
#include "support/BundleWriter.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Bundles = testsupport::TinyOfflineDiarizerBundles;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using Kind = OfflineDiarizationError::Kind;

// A segmentation model whose input is "waveform", not "audio".
void writeRenamedSegmentation(const fs::path& folder) {
    testsupport::BundleWriter writer;
    // The output shape is the one the pipeline expects: the program takes the first 4123 samples
    // and reshapes them to 589 x 7, which is 4123 values. The model therefore loads and runs, and
    // only the input name is unusual.
    writer.input("waveform", "Float32", {1, 1, 160000}).output("segments", "Float32", {1, 589, 7});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> waveform) {
            tensor<fp32, [1, 1, 4123]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 4123]), x = waveform)[name = string("head")];
            tensor<fp32, [1, 589, 7]> segments = reshape(shape = tensor<int32, [3]>([1, 589, 7]), x = head)[name = string("segments")];
    } -> (segments);
}
)");
    // The folder already holds the regular bundle; removing it first keeps files of the two from
    // mixing.
    fs::remove_all(folder / "Segmentation.mlmodelc");
    writer.write(folder, "Segmentation");
}

// Gives each test its own hub on the loopback interface, its own data folder and its own temporary
// folder, and points the diarizer at them through environment variables. Tests use serve() to swap
// the bundles, and the request list and the log to see which path a load took.
class OfflineDiarizerManagerHubTest : public testing::Test {
protected:
    // The registry and the offline switch are static state shared by the whole process, so they
    // are reset both before and after a test. The members are already built at this point, so the
    // environment variables are in place when the registry is reset.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        serve([](const fs::path&) {});
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // Serves the tiny bundles after `change` has had its way with them.
    template <class Change>
    void serve(Change change) {
        // This folder ends with the call while hub_ goes on answering requests, so the edit has to
        // be made before serveDirectory takes the files.
        testsupport::TemporaryDirectory source;
        Bundles::writeAll(source.path());
        change(source.path());
        hub_.serveDirectory(source.path());
    }

    // Follows from XDG_DATA_HOME, which the fixture sets to data_; used when a test passes no
    // folder of its own.
    fs::path defaultModels() const { return data_.path() / "Sonwright" / "Models"; }

    std::size_t fileRequests() const { return hub_.fileRequests().size(); }

    // Counts what a file conversion left behind in TMPDIR. The comparison adds 0 or 1, and entries
    // with other names are ignored.
    std::size_t convertedFilesLeft() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temporary_.path())) {
            count += entry.path().filename().string().starts_with("sonwright-streaming-");
        }
        return count;
    }

    // The order of these members matters: hub_ is built on server_, and environment_ reads the
    // server's address and both folder paths. Destruction runs backwards, so environment_ goes
    // before the things it names.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::diarizer), std::string(revision(Repo::diarizer))};
    testsupport::TemporaryDirectory data_;
    testsupport::TemporaryDirectory temporary_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()},
                                                 {"XDG_DATA_HOME", data_.path().string()},
                                                 {"TMPDIR", temporary_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

// Runs the same audio through the file, sample and source overloads of process() and expects the
// same turns from all three.
TEST_F(OfflineDiarizerManagerHubTest, ThreeSpeakersTakingTurnsComeBackAsTheirTurnsFromEveryKindOfInput) {
    const auto coded = offlinetest::rotatingTurns(60.0, 5.0);
    const auto samples = offlinetest::codedAudio(60.0, coded);
    const auto file = data_.path() / "turns.wav";
    testsupport::writeAudioFile(file, samples, 1, 16'000);

    // There is no call to prepareModels(): the first process() loads the models itself, and the
    // later calls reuse this manager.
    OfflineDiarizerManager manager;
    const auto fromFile = manager.process(file);
    EXPECT_TRUE(log_.contains("Offline diarizer models loaded from " + defaultModels().string(), "OfflineDiarizer"));
    // Reading from a file may need a converted copy on disk; it has to be gone once process()
    // returns.
    EXPECT_EQ(convertedFilesLeft(), 0u);

    // Two of the pipeline's frames, plus how far the tiny bundles' frame grid (589 blocks of
    // 270 samples, 9.939 s) falls short of the 10 s window the pipeline spreads its frames over.
    const double frame = 10.0 / Bundles::frames;
    // With 589 frames a frame is about 0.017 s, so two make 0.034 s. The grid covers 589 * 270 /
    // 16000 = 9.939 s, which is 0.061 s short of the window. Together that allows about 0.095 s,
    // little next to a turn of 5 s.
    const double tolerance = 2 * frame + (10.0 - Bundles::frames * Bundles::frameSamples / 16'000.0);
    // Fatal on a mismatch, because the loop uses the index of one list on the other.
    ASSERT_EQ(fromFile.segments.size(), coded.size());
    for (std::size_t i = 0; i < coded.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& turn = fromFile.segments[i];
        // Speakers are numbered from 1 in turn: turns 0, 1 and 2 are S1, S2 and S3, and turn 3 is
        // S1 again.
        EXPECT_EQ(turn.speakerId, "S" + std::to_string(i % 3 + 1));
        EXPECT_NEAR(turn.startTimeSeconds, coded[i].start, tolerance);
        EXPECT_NEAR(turn.endTimeSeconds, coded[i].end, tolerance);
    }
    ASSERT_TRUE(fromFile.speakerDatabase.has_value());
    EXPECT_EQ(fromFile.speakerDatabase->size(), 3u);
    const auto& timings = fromFile.timings.value();
    // Post-processing can be too short for the clock to notice, so zero is accepted here but not
    // for loading the audio or compiling the models.
    EXPECT_GE(timings.postProcessingSeconds, 0.0);
    EXPECT_GT(timings.audioLoadingSeconds, 0.0);
    EXPECT_GT(timings.modelCompilationSeconds, 0.0);

    const auto fromSamples = manager.process(samples);
    // The second argument is the loading time reported by the caller; the last check of this test
    // finds it again in the timings.
    const auto fromSource = manager.process(std::make_shared<const ArrayAudioSampleSource>(samples), 0.0);
    EXPECT_EQ(diarizertest::turnsOf(fromSamples.segments), diarizertest::turnsOf(fromSource.segments));
    ASSERT_EQ(fromSamples.segments.size(), fromFile.segments.size());
    for (std::size_t i = 0; i < fromFile.segments.size(); ++i) {
        EXPECT_EQ(fromSamples.segments[i].speakerId, fromFile.segments[i].speakerId);
        // Exact equality on purpose: the detour through the file must not shift a time at all.
        EXPECT_EQ(fromSamples.segments[i].startTimeSeconds, fromFile.segments[i].startTimeSeconds);
        EXPECT_EQ(fromSamples.segments[i].endTimeSeconds, fromFile.segments[i].endTimeSeconds);
    }
    EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 0.0);
}

TEST_F(OfflineDiarizerManagerHubTest, AnInvalidConfigurationFailsBeforeAnyDownload) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = 0;
    // The constructor accepts the broken configuration; the error comes from process(), before it
    // sends a request or creates the models folder.
    OfflineDiarizerManager manager(config);
    EXPECT_THAT([&] { manager.process(offlinetest::codedAudio(12.0, {{0.0, 12.0, 0.2f}})); },
                testsupport::ThrowsKind<OfflineDiarizationError>(Kind::invalidBatchSize));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(defaultModels()));
}

TEST_F(OfflineDiarizerManagerHubTest, ASecondPrepareKeepsTheModelsAndAForcedReloadLoadsAfresh) {
    OfflineDiarizerManager manager;
    // A forced reload into a folder that holds no repository yet purges nothing.
    const auto folder = data_.path() / "fresh";
    // The third argument forces a reload. The first one replaces the default folder, and the
    // repository gets its own subfolder inside it.
    manager.prepareModels(folder, std::nullopt, true);
    EXPECT_TRUE(manager.hasModels());
    EXPECT_TRUE(fs::exists(folder / "speaker-diarization" / "Segmentation.mlmodelc"));
    EXPECT_FALSE(log_.contains("Failed to purge"));
    EXPECT_TRUE(log_.contains("Segmentation model prewarmed in ", "OfflineDiarizer"));
    EXPECT_TRUE(log_.contains("Embedding stack prewarmed in ", "OfflineDiarizer"));
    // The baseline: what one complete fetch costs. The unforced call below has to leave it
    // unchanged.
    const auto requests = fileRequests();

    manager.prepareModels(folder);
    EXPECT_EQ(fileRequests(), requests);
    EXPECT_TRUE(log_.contains("Offline diarizer models already prepared; skipping load", "OfflineDiarizer"));

    // Forced: the repository folder goes and every file is fetched again.
    std::ofstream(folder / "speaker-diarization" / "stale.bin") << "old";
    manager.prepareModels(folder, std::nullopt, true);
    EXPECT_FALSE(fs::exists(folder / "speaker-diarization" / "stale.bin"));
    // One full fetch from each of the two forced calls, and nothing from the call between them.
    EXPECT_EQ(fileRequests(), 2 * requests);
}

TEST_F(OfflineDiarizerManagerHubTest, AModelServedCorruptUntilTheHubGivesUpLoadsThroughTheFallback) {
    // model.mil of the segmentation bundle comes corrupt twice (the hub client's load and its
    // own retry), then whole.
    testsupport::TemporaryDirectory source;
    Bundles::writeAll(source.path());
    std::ifstream stream(source.path() / "Segmentation.mlmodelc" / "model.mil", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    auto corrupt = whole;
    // Replaces 20 characters with 20 others, so the file keeps its length and a size check could
    // not tell the difference. The damage shows when the program is parsed.
    corrupt.replace(0, 20, "program(1.0) { oops ");
    // Shared, because the interceptor holds a copy of the pointer and the test reads the same
    // counter; atomic, as requests may be answered on another thread.
    auto served = std::make_shared<std::atomic<int>>(0);
    hub_.setInterceptor([corrupt, served](const FakeHub::Request& request) -> std::optional<FakeHub::Reply> {
        // The counter moves only for this one file, thanks to the short circuit. Requests 1 and 2
        // get the corrupt text; from the third on, the empty result leaves the answer to the hub.
        if (!request.path().ends_with("Segmentation.mlmodelc/model.mil") || ++*served > 2) return std::nullopt;
        return FakeHub::Reply::ok(corrupt);
    });

    OfflineDiarizerManager manager;
    manager.prepareModels();
    EXPECT_TRUE(manager.hasModels());
    // Two corrupt answers used up by the hub client and one whole file for the fallback.
    EXPECT_EQ(served->load(), 3);
    const auto messages = log_.messages();
    // Finds the first message with this beginning, or end() if there is none.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    };
    const auto failed = at("Initial offline diarizer model load failed: ");
    const auto fallback = at("Attempting fallback download and compilation");
    const auto completed = at("Fallback download + compile completed in ");
    ASSERT_NE(completed, messages.end());
    // The strict order also proves that the first two messages exist: a missing one would be end()
    // and could not come before the next.
    EXPECT_LT(failed, fallback);
    EXPECT_LT(fallback, completed);
    EXPECT_THAT(*completed, testing::EndsWith("s at " + defaultModels().string()));
    EXPECT_FALSE(log_.contains("Fallback offline diarizer model load failed"));
}

TEST_F(OfflineDiarizerManagerHubTest, BothLoadsFailingGiveTheSecondError) {
    // Replaces what SetUp() served. An empty object is valid JSON but holds no parameters, and
    // each download brings the same file, so the fallback fails just like the first load.
    serve([](const fs::path& folder) { Bundles::writePldaParametersText(folder, "{}", true); });
    OfflineDiarizerManager manager;
    EXPECT_THAT([&] { manager.prepareModels(); },
                testsupport::ThrowsKind<OfflineDiarizationError>(Kind::processingFailed,
                                                                 testsupport::WhatIs("Processing failed: Failed to decode PLDA psi parameters")));
    // A failed preparation leaves the manager without models, not with part of them.
    EXPECT_FALSE(manager.hasModels());
    EXPECT_TRUE(log_.contains("Fallback offline diarizer model load failed: "));
}

TEST_F(OfflineDiarizerManagerHubTest, ASegmentationModelWithoutAnAudioInputOnlyFailsItsWarmUp) {
    serve(writeRenamedSegmentation);
    OfflineDiarizerManager manager;
    // Must not throw: warming up is optional, and a failure there is logged and passed over.
    manager.prepareModels();
    EXPECT_TRUE(manager.hasModels());
    EXPECT_TRUE(log_.contains("Segmentation prewarm skipped: ", "OfflineDiarizer"));
    // The embedding models are still warmed up after the segmentation step was skipped.
    EXPECT_TRUE(log_.contains("Embedding stack prewarmed in ", "OfflineDiarizer"));
    // A skipped warm-up does not count as a failed load, so it does not set off a second download.
    EXPECT_FALSE(log_.contains("Initial offline diarizer model load failed"));
}

}  // namespace
}  // namespace sonwright

// The session against model repositories on the loopback hub: the tiny TDT edition served, the
// tiny unified models already in the cache.
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "../../../download/DownloadTestSupport.hpp"
#include "../../../download/FakeHub.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

// Matches whole messages, not parts of them, so a longer line that contains the text is not
// counted.
std::size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Fixture that gives the session two sources of models: the TDT edition has to be downloaded from
// a local server, while the unified models are already in a temporary cache. Counting file
// requests and load messages then shows whether streams share their models.
class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry and the offline flag are shared by the whole process, so a test starts by
        // clearing what an earlier one may have left.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // Deleted when SetUp returns, before a test downloads anything, so the hub has to serve
        // these files from its own copy.
        testsupport::TemporaryDirectory source;
        testsupport::TinyTdtBundles::write(source.path());
        hub_.serveDirectory(source.path());
        // Added on its own, with an entry for each of the 8,192 token ids.
        hub_.setFile("parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
        // The unified models sit in the cache at the expected revision: no download.
        const fs::path unified = MLModelConfigurationUtils::defaultModelsDirectory() / folderName(Repo::parakeetUnified);
        // The cache folder is prepared for the revision the registry expects, and the bundles are
        // written into it afterwards. Members are built before SetUp runs, so XDG_DATA_HOME
        // already points at the temporary home here.
        ModelCache::prepareForDownload(unified, ModelRegistry::mapRevision(remotePath(Repo::parakeetUnified),
                                                                           revision(Repo::parakeetUnified)));
        testsupport::TinyUnifiedBundles::write(unified);
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Counts lines in the captured log, so clearing log_ also sets this back to zero.
    std::size_t modelLoads() const { return countOf(log_.messages(), "ASR models loaded successfully"); }

    // The order of the members matters: hub_ takes a reference to the server, and environment_
    // needs both the server's address and the path of home_.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::parakeetV3)};
    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", home_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;  // retries of failed transfers do not wait
};

TEST_F(SlidingWindowAsrSessionTest, StreamsOfBothSourcesShareOneDownloadAndOneLoad) {
    SlidingWindowAsrSession session;
    EXPECT_TRUE(log_.contains("Created new SlidingWindowAsrSession", "SlidingWindowSession"));
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    // A snapshot after the first stream. The second must leave it unchanged, which shows that
    // nothing was fetched again; checking that it is above zero rules out a comparison of two
    // empty lists.
    const auto requests = hub_.fileRequests().size();
    EXPECT_GT(requests, 0u);
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    ASSERT_TRUE(microphone && system);
    // The models are shared but the managers are not: each source has its own stream.
    EXPECT_NE(microphone, system);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(hub_.fileRequests().size(), requests);
    EXPECT_EQ(modelLoads(), 1u);
    EXPECT_TRUE(log_.contains("Models already loaded, skipping initialization"));

    // A second stream for a source is the first one, whatever configuration comes with it.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()), microphone);
    EXPECT_TRUE(log_.contains("Stream already exists for source: microphone. Returning existing stream."));
    EXPECT_EQ(session.getStream(AudioSource::system), system);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    session.removeStream(AudioSource::system);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    // Cleared so that the next count covers the second removal alone; removing a source that has
    // no stream does nothing and logs nothing.
    log_.clear();
    session.removeStream(AudioSource::system);
    EXPECT_EQ(log_.count(), 0u);
    // The session no longer holds this stream, so its cleanup would not reach it and the test
    // cancels it itself.
    system->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingCreationsForOneSourceShareTheFirstsResult) {
    SlidingWindowAsrSession session;
    // std::launch::async puts each creation on its own thread; the default policy could defer both
    // and run them one after the other in get. Which one comes first is left open, and the checks
    // hold either way.
    auto first = std::async(std::launch::async, [&] {
        return session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    });
    auto second = std::async(std::launch::async, [&] {
        return session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a, b);
    // The caller that comes second must neither build a second manager nor load the models again.
    EXPECT_EQ(modelLoads(), 1u);
    session.cleanup();
}

TEST_F(SlidingWindowAsrSessionTest, CleanupCancelsStreamsResetsEnginesAndTheNextStreamLoadsAgain) {
    SlidingWindowAsrSession session;
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    const auto updates = stream->transcriptionUpdates();
    const auto engine = session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, AudioSource::microphone);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.contains("Creating Parakeet Unified 0.6B (offline 15s batch) engine for source: microphone"));
    // A source holds a stream and an engine at once; another variant for it returns the engine.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_TRUE(log_.contains("Engine already exists for source: microphone. Returning existing engine."));
    engine->appendAudio(testsupport::monoBuffer(testsupport::TinyUnifiedBundles::speech(2.0, 1).samples));
    // Shows that the engine works before the cleanup, so that the same check afterwards means
    // something.
    ASSERT_FALSE(engine->finish().empty());

    session.cleanup();
    // receive would block on a stream that is still open, so its return shows that cleanup ended
    // the updates.
    EXPECT_EQ(updates->receive(), std::nullopt);  // the stream's updates ended
    EXPECT_EQ(engine->getPartialTranscript(), "");  // reset, models kept
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_TRUE(log_.contains("Cancelled stream for source: microphone"));
    EXPECT_TRUE(log_.contains("Reset engine for source: microphone"));
    EXPECT_TRUE(log_.contains("SlidingWindowAsrSession cleanup complete"));
    // The session has let go of the engine, but the test's pointer keeps it alive, and a reset
    // engine takes new audio without loading again.
    engine->appendAudio(testsupport::monoBuffer(testsupport::TinyUnifiedBundles::speech(2.0, 1).samples));
    EXPECT_FALSE(engine->finish().empty());

    // Cleanup drops the session's loaded TDT models, unlike those inside the engine, so this
    // stream brings the count of loads to two.
    ASSERT_TRUE(session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig()));
    EXPECT_EQ(modelLoads(), 2u);
    session.cleanup();
}

TEST_F(SlidingWindowAsrSessionTest, AnEngineWhoseLoadFailsIsNotStored) {
    // No Nemotron repository is served.
    ModelHub::setOfflineMode(true);
    SlidingWindowAsrSession session;
    // Offline mode makes the missing models fail at once, without asking the server for them.
    EXPECT_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system), DownloadError);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    ModelHub::setOfflineMode(false);
    // The unified models are in the cache: the same source gets its engine now.
    EXPECT_TRUE(session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system));
    EXPECT_EQ(session.getEngine(AudioSource::system)->displayName(), "Parakeet Unified 0.6B (320ms)");
}

}  // namespace
}  // namespace sonwright

// Both unified engines fetching their models from a repository on the loopback hub.
#include <gtest/gtest.h>

#include "../../../download/DownloadTestSupport.hpp"
#include "../../../download/FakeHub.hpp"
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::TinyUnifiedBundles;

class UnifiedHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        TinyUnifiedBundles::write(source.path());
        hub_.serveDirectory(source.path());
        hub_.setFile("metadata.json", "{}");
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::parakeetUnified)};
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(UnifiedHubTest, EachEngineFetchesItsOwnEncoderAndTheSharedFiles) {
    const auto speech = TinyUnifiedBundles::speech(4.0, 8);
    UnifiedAsrManager offline;
    offline.loadModels(cache_.path(), std::nullopt, {});
    EXPECT_EQ(offline.transcribe(speech.samples), speech.text);
    const fs::path folder = cache_.path() / "parakeet-unified-en-0.6b";
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_int8.mlmodelc"));

    StreamingUnifiedAsrManager streaming(std::nullopt, UnifiedConfig{.chunkFrames = 2, .rightFrames = 2});
    streaming.loadModels(cache_.path(), coreml::MLModelConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly},
                         {});
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc"));
    EXPECT_EQ(streaming.encoderModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    streaming.appendAudio(testsupport::monoBuffer(speech.samples));
    EXPECT_EQ(streaming.finish(), speech.text);
    EXPECT_TRUE(log_.contains("Parakeet Unified models loaded (latency 320ms).", "UnifiedStreaming"));
}

TEST_F(UnifiedHubTest, AFailingInt8EncoderIsLoggedWithAdviceBeforeItsErrorPassesOn) {
    UnifiedAsrManager offline;
    offline.loadModels(cache_.path(), std::nullopt, {});
    const fs::path encoder = cache_.path() / "parakeet-unified-en-0.6b" / "parakeet_unified_encoder_int8.mlmodelc";
    fs::remove_all(encoder / "model.mil");
    UnifiedAsrManager broken;
    EXPECT_ANY_THROW(broken.loadModelsFrom(encoder.parent_path()));
    EXPECT_TRUE(log_.contains("int8 unified encoder failed to load. On some A-series chips (A16 verified)", "UnifiedOffline"));
    EXPECT_THROW(broken.transcribe(std::vector<float>(16'000, 0.0f)), ASRError);
}

}  // namespace
}  // namespace sonwright

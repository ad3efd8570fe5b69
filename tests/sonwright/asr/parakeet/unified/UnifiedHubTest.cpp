// Both unified engines fetching their models from a repository on the loopback hub, and the
// streaming contract run on both over those models.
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
#include "support/StreamingAsrManagerContract.hpp"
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
    // The members are built before SetUp runs, so REGISTRY_URL already points to the loopback
    // server when the registry is reset. Offline mode is switched off because these tests have to
    // download.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        TinyUnifiedBundles::write(source.path());
        hub_.serveDirectory(source.path());
        hub_.setFile("metadata.json", "{}");
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Declaration order matters: the hub is constructed on the server, and the environment needs
    // the server's address, so server_ has to come first.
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
    // The cache folder starts empty for every test, so this call has to download. The streaming
    // engine below uses the same folder and adds its own encoder to it.
    offline.loadModels(cache_.path(), std::nullopt, {});
    EXPECT_EQ(offline.transcribe(speech.samples), speech.text);
    const fs::path folder = cache_.path() / "parakeet-unified-en-0.6b";
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_int8.mlmodelc"));

    // The chunk and right frames end up in the encoder's folder name as 2_2 and give the logged
    // latency: (2 + 2) frames × 80 ms = 320 ms. Another geometry would ask for another encoder.
    StreamingUnifiedAsrManager streaming(std::nullopt, UnifiedConfig{.chunkFrames = 2, .rightFrames = 2});
    // The compute units are passed at load time here, and the encoder check below shows that they
    // reach the model.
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
    // This engine only fills the cache, so that there is a complete download to damage.
    offline.loadModels(cache_.path(), std::nullopt, {});
    const fs::path encoder = cache_.path() / "parakeet-unified-en-0.6b" / "parakeet_unified_encoder_int8.mlmodelc";
    // Taking one file out leaves the encoder folder in place, so the failure comes from loading
    // the model and not from a missing folder.
    fs::remove_all(encoder / "model.mil");
    UnifiedAsrManager broken;
    // The type of the load error is left open, because it is passed on as it was raised; the
    // advice is checked through the log.
    EXPECT_ANY_THROW(broken.loadModelsFrom(encoder.parent_path()));
    EXPECT_TRUE(log_.contains("int8 unified encoder failed to load. On some A-series chips (A16 verified)", "UnifiedOffline"));
    // A failed load must leave the engine unusable and not half loaded: one second of silence is
    // refused with an error and does not come back as an empty text.
    EXPECT_THROW(broken.transcribe(std::vector<float>(16'000, 0.0f)), ASRError);
}

// The repository on a loopback hub for the whole process, with a data folder of its own as
// the default model cache, so that loadModels() without arguments fetches from it.
struct UnifiedContractHub {
    // Does the same preparation as the fixture's SetUp, but once. The members, including both
    // environment variables, are in place before this body runs, so the reset registry sees the
    // loopback address.
    UnifiedContractHub() {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        const testsupport::TemporaryDirectory source;
        TinyUnifiedBundles::write(source.path());
        hub.serveDirectory(source.path());
        hub.setFile("metadata.json", "{}");
    }

    // The order of the members is the order of construction: the hub and the environment use the
    // server, and the environment also uses the data folder's path, so both must be declared
    // before it.
    LoopbackHttpServer server;
    FakeHub hub{server, remotePath(Repo::parakeetUnified)};
    testsupport::TemporaryDirectory data;
    testsupport::ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}, {"XDG_DATA_HOME", data.path().string()}}};
    testsupport::RecordingSleeper sleeper;
};

// Made on first use, by whichever engine's contract runs first.
void serveUnifiedContractHub() { static const UnifiedContractHub hub; }

// Coded speech of `samples` samples: a token in every other 80 ms frame, none twice in a row.
std::vector<float> unifiedContractSpeech(std::size_t samples) {
    // Rounds up so that a partial last frame still gets a script entry: 1,281 samples at 1,280 per
    // frame make 2 frames. The resize below then sets the exact length asked for.
    const auto frames = (samples + TinyUnifiedBundles::frameSamples - 1) / TinyUnifiedBundles::frameSamples;
    std::vector<std::optional<std::int64_t>> script(frames);
    // Frames 0, 2, 4 get tokens 0, 1, 2, and frame 32 starts again at 0 after 15. Neighbouring
    // tokens must differ because the test decoder suppresses a repeat of the last token.
    for (std::size_t f = 0; f < frames; f += 2) script[f] = static_cast<std::int64_t>(f / 2 % 16);
    auto audio = TinyUnifiedBundles::encode(script);
    audio.resize(samples);
    return audio;
}

// The streaming contract on both engines over the real model runtime.
struct StreamingUnifiedEngineTraits {
    using Engine = StreamingUnifiedAsrManager;
    // The hub must be up before the engine exists, since the contract's loadModels() without
    // arguments takes both the address and the cache folder from the environment it sets.
    static std::unique_ptr<Engine> make() {
        serveUnifiedContractHub();
        return std::make_unique<Engine>();
    }
    // The first window of the default geometry: the first chunk and its look-ahead.
    static std::size_t chunkSamples() {
        const UnifiedConfig config;
        return static_cast<std::size_t>(config.chunkSamples() + config.rightSamples());
    }
    static std::vector<float> speech(std::size_t samples) { return unifiedContractSpeech(samples); }
    static std::vector<float> bufferedSamples(const Engine& engine) { return engine.bufferedAudio(); }
    static std::string typeName() { return "StreamingUnifiedAsrManager"; }
};

// Describes the batch engine to the shared contract. It alone declares decodesOnlyAtFinish, which
// tells the contract to expect no text before finish(); the streaming traits leave the flag out.
struct OfflineUnifiedEngineTraits {
    using Engine = UnifiedAsrManager;
    static constexpr bool decodesOnlyAtFinish = true;
    static std::unique_ptr<Engine> make() {
        serveUnifiedContractHub();
        return std::make_unique<Engine>();
    }
    // The batch engine has no streaming chunk, so this is just a convenient portion: 16 frames of
    // 80 ms, or 1.28 s, far below its window of 239,360 samples.
    static std::size_t chunkSamples() { return 16 * TinyUnifiedBundles::frameSamples; }
    static std::vector<float> speech(std::size_t samples) { return unifiedContractSpeech(samples); }
    static std::vector<float> bufferedSamples(const Engine& engine) { return engine.bufferedAudio(); }
    static std::string typeName() { return "UnifiedAsrManager"; }
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
using UnifiedEngineTraits =
    ::testing::Types<sonwright::StreamingUnifiedEngineTraits, sonwright::OfflineUnifiedEngineTraits>;
// Has to stand in the namespace of the contract suite, because the macro refers to names generated
// there. The traits are still reachable, as their unnamed namespace belongs to this translation
// unit.
INSTANTIATE_TYPED_TEST_SUITE_P(UnifiedEngines, StreamingAsrManagerContract, UnifiedEngineTraits);
}  // namespace testsupport

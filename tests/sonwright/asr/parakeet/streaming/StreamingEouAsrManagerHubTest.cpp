// The end-of-utterance engine fetching its models from a hub repository served on the
// loopback interface: the three chunk sizes in the sub-folders of one repository, the cache
// layout, the one purge-and-fetch-again recovery, and the streaming contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "../../../download/DownloadTestSupport.hpp"
#include "../../../download/FakeHub.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StreamingAsrManagerContract.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyEouBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::TinyEouBundleOptions;
using testsupport::TinyEouBundles;

// Frame k speaks token k mod 14.
TinyEouBundleOptions countingBundles() {
    // The default options come with a script of their own, so it is cleared first and the fourteen
    // counting rows are the whole script. Row 13 is followed by row 0, so a stream longer than
    // fourteen frames starts again at w0.
    TinyEouBundleOptions options;
    options.script.clear();
    for (std::int64_t k = 0; k < 14; ++k) options.script.push_back({k});
    return options;
}

// The repository of the three variants on a loopback hub, with a data folder of its own as
// the default model cache.
class EouHub {
public:
    // The members below are built before this body runs, so the server is up and both environment
    // variables are set by the time the registry is reset. Offline mode is switched off because
    // the engine has to reach the loopback hub.
    explicit EouHub(const TinyEouBundleOptions& options = countingBundles()) {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // A scratch folder for the constructor alone: the bundles are written here, then read back
        // file by file into the hub.
        const testsupport::TemporaryDirectory source;
        TinyEouBundles::writeRepository(source.path(), options);
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                // The key is the path relative to the repository root with forward slashes, such
                // as 160ms/decoder.mlmodelc/model.mil, which is the form the request counts below
                // compare with.
                hub.setFile(fs::relative(entry.path(), source.path()).generic_string(), testsupport::readFile(entry.path()));
            }
        }
    }

    // Counts exact matches in the request log, so a file fetched again after a purge counts twice.
    std::size_t requestsOf(const std::string& path) const {
        const auto requests = hub.fileRequests();
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), path));
    }

    fs::path defaultModels() const { return data.path() / "Sonwright" / "Models"; }

    // The order of these members matters. The hub needs the server, and the environment reads the
    // server's address and the data folder's path, so both must be declared before it. Destruction
    // runs the other way round and ends the environment first.
    testsupport::LoopbackHttpServer server;
    testsupport::FakeHub hub{server, remotePath(Repo::parakeetEou160)};
    testsupport::TemporaryDirectory data;
    testsupport::ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}, {"XDG_DATA_HOME", data.path().string()}}};
    testsupport::RecordingSleeper sleeper;  // retried transfers do not wait
};

class StreamingEouAsrManagerHubTest : public ::testing::Test {
protected:
    // The hub is a local of the test body and is already gone here, so the registry is reset after
    // the loopback address has left the environment.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    testsupport::LogCapture log_;
};

TEST_F(StreamingEouAsrManagerHubTest, EachChunkSizeLoadsFromItsOwnFolderOfTheRepository) {
    EouHub hub;
    StreamingEouAsrManager engine;
    engine.loadModels();
    // The folder name appears twice because the default base already ends in it and the repository
    // adds its own folder below. With an explicit base, as in the loop further down, it appears
    // once.
    const auto folder = hub.defaultModels() / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms";
    for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    // 2'560 samples are exactly one chunk at 160 ms. It decodes two frames, hence two words.
    engine.appendAudio(testsupport::monoBuffer(std::vector<float>(2'560, 0.1f)));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.getPartialTranscript(), "w0 w1");

    for (const auto size : {StreamingChunkSize::ms320, StreamingChunkSize::ms1280}) {
        const auto sub = std::string(StreamingChunkSizes::modelSubdirectory(size));
        const testsupport::TemporaryDirectory base;
        // The log also holds the requests of earlier loads, so its length is noted here and the
        // check below starts from that point.
        const auto before = hub.hub.fileRequests().size();
        StreamingEouAsrManager other(std::nullopt, size);
        std::vector<double> progress;
        other.loadModels(base.path(), coreml::MLModelConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly},
                         [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
        EXPECT_TRUE(fs::exists(base / "parakeet-eou-streaming" / sub / "streaming_encoder.mlmodelc")) << sub;
        EXPECT_EQ(other.configuration().computeUnits, coreml::MLComputeUnits::cpuOnly) << sub;
        EXPECT_FALSE(progress.empty()) << sub;
        const auto requests = hub.hub.fileRequests();
        // rfind with position 0 is a prefix test: a request outside the sub-folder of this chunk
        // size fails it.
        for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(before); r != requests.end(); ++r) {
            EXPECT_EQ(r->rfind(sub + "/", 0), 0u) << *r << " is not a file of " << sub;
        }
    }
}

TEST_F(StreamingEouAsrManagerHubTest, ACorruptCachedBundleIsPurgedAndFetchedOnce) {
    EouHub hub;
    // A temporary engine that serves just to fill the default cache with good files.
    StreamingEouAsrManager(std::nullopt).loadModels();
    const auto program = hub.defaultModels() / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms" /
                         "streaming_encoder.mlmodelc" / "model.mil";
    // The file still exists after this but no longer parses, so the damage shows up when the model
    // is loaded, not when the cache is checked for presence.
    std::ofstream(program, std::ios::trunc) << "program(1.0) { not a program";

    StreamingEouAsrManager engine;
    engine.loadModels();
    // One request filled the cache and one belongs to the recovery. A third would mean that the
    // recovery had been repeated.
    EXPECT_EQ(hub.requestsOf("160ms/streaming_encoder.mlmodelc/model.mil"), 2u);
    EXPECT_EQ(hub.requestsOf("160ms/decoder.mlmodelc/model.mil"), 2u) << "the whole folder is fetched again";
    EXPECT_TRUE(log_.contains("First load failed: "));
    engine.appendAudio(testsupport::monoBuffer(std::vector<float>(2'560, 0.1f)));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.getPartialTranscript(), "w0 w1");
}

TEST_F(StreamingEouAsrManagerHubTest, AVocabularyThatIsAnArrayFailsTheLoadAfterOneFetchAgain) {
    EouHub hub;
    // This replaces the good vocabulary on the hub itself, so fetching again brings the same array
    // and cannot repair the load.
    hub.hub.setFile("160ms/vocab.json", R"(["\u2581w0", "\u2581w1"])");
    StreamingEouAsrManager engine;
    EXPECT_THAT([&] { engine.loadModels(); }, ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::unexpectedFormat));
    EXPECT_EQ(hub.requestsOf("160ms/vocab.json"), 2u);
    engine.appendAudio(testsupport::monoBuffer(std::vector<float>(2'560, 0.1f)));
    // The failed load left the engine without models, so a full chunk of audio is refused rather
    // than decoded.
    EXPECT_THAT([&] { engine.processBufferedAudio(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
}

// The streaming contract, with the default model cache filled from one hub for the process.
struct EouEngineTraits {
    using Engine = StreamingEouAsrManager;

    static std::unique_ptr<Engine> make() {
        // Built on the first call and kept until the process ends, so its server, data folder and
        // environment outlast the engines handed out here. The engine is returned before its
        // models are loaded.
        static EouHub hub;
        return std::make_unique<Engine>();
    }
    // The chunk length of the 160 ms variant, which a default-constructed engine uses.
    static std::size_t chunkSamples() { return 2'560; }
    static std::vector<float> speech(std::size_t samples) {
        return testsupport::sine(300, 16'000, static_cast<std::int64_t>(samples));
    }
    static std::vector<float> bufferedSamples(const Engine& engine) { return engine.bufferedAudio(); }
    static std::string typeName() { return "StreamingEouAsrManager"; }
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
// The macro refers to the suite by unqualified names, so it has to stand in the namespace that
// defines the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(StreamingEouAsrManager, StreamingAsrManagerContract,
                               ::testing::Types<sonwright::EouEngineTraits>);
}  // namespace testsupport

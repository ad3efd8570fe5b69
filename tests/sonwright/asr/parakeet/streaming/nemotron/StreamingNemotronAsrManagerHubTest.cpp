// The English Nemotron engine fetching its models from a hub repository served on the
// loopback interface: each chunk size's folder of the repository, the model cache layout, the
// one purge-and-fetch-again recovery, and the streaming contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../../../download/DownloadTestSupport.hpp"
#include "../../../../download/FakeHub.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StreamingAsrManagerContract.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronBundleOptions;
using testsupport::TinyNemotronBundles;

// Stream frame k speaks token k mod 16.
TinyNemotronBundleOptions countingBundles() {
    TinyNemotronBundleOptions options;
    // The options come with a script of their own. It has to go first, or row k would not be the
    // row of token k.
    options.script.clear();
    for (std::int64_t k = 0; k < 16; ++k) options.script.push_back({{k, 3.0}});
    return options;
}

// The repository of the three chunk sizes on a loopback hub, with a data folder of its own as
// the default model cache.
class NemotronHub {
public:
    // The members are initialised before this body runs, so REGISTRY_URL and XDG_DATA_HOME are
    // already set when the registry is reset. The source folder ends with the constructor and is
    // of no use to the hub afterwards.
    explicit NemotronHub(const TinyNemotronBundleOptions& options = countingBundles()) {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        const testsupport::TemporaryDirectory source;
        TinyNemotronBundles::writeRepository(source.path(), options);
        hub.serveDirectory(source.path());
    }

    // Counts exact matches, so the path has to include the chunk size's folder. The list is
    // fetched once so that both iterators belong to the same container.
    std::size_t requestsOf(const std::string& path) const {
        const auto requests = hub.fileRequests();
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), path));
    }

    // Follows from XDG_DATA_HOME, which points at the data member's folder.
    fs::path defaultModels() const { return data.path() / "Sonwright" / "Models"; }

    // Declaration order matters: the hub and the environment use the server, and the environment
    // also uses the data folder. Destruction runs in reverse, so the variables are dealt with
    // before the folder and the server go.
    testsupport::LoopbackHttpServer server;
    testsupport::FakeHub hub{server, remotePath(Repo::nemotronStreaming2240)};
    testsupport::TemporaryDirectory data;
    testsupport::ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}, {"XDG_DATA_HOME", data.path().string()}}};
    testsupport::RecordingSleeper sleeper;  // retried transfers do not wait
};

class StreamingNemotronAsrManagerHubTest : public ::testing::Test {
protected:
    // A NemotronHub local to the test body is gone by now, so the registry is reset after that
    // hub's environment has ended.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    testsupport::LogCapture log_;
};

TEST_F(StreamingNemotronAsrManagerHubTest, EachChunkSizeLoadsItsOwnFolderOfTheRepository) {
    NemotronHub hub;
    StreamingNemotronAsrManager engine;
    engine.loadModels();
    const auto folder = hub.defaultModels() / "nemotron-streaming" / "2240ms";
    for (const char* name : {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json",
                             "metadata.json", "decoder_joint.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    engine.appendAudio(testsupport::monoBuffer(std::vector<float>(35'840, 0.1f)));
    engine.processBufferedAudio();
    // One chunk of 224 mel frames becomes 28 stream frames, and the counting script emits one
    // token on each.
    EXPECT_EQ(engine.getTokenTimings().size(), 28u);

    const testsupport::TemporaryDirectory base;
    // The hub has already logged the 2240 ms files. Remembering the count lets the loop below look
    // at the newer requests alone.
    const auto before = hub.hub.fileRequests().size();
    StreamingNemotronAsrManager small(std::nullopt, NemotronChunkSize::ms560);
    std::vector<double> progress;
    small.loadModels(base.path(), coreml::MLModelConfiguration{.computeUnits = coreml::MLComputeUnits::cpuOnly},
                     [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    EXPECT_TRUE(fs::exists(base / "nemotron-streaming" / "560ms" / "encoder" / "encoder_int8.mlmodelc"));
    EXPECT_EQ(small.displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(small.config().chunkSamples(), 8'960);
    EXPECT_EQ(small.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(progress.empty());
    const auto requests = hub.hub.fileRequests();
    // Without new requests the loop would have nothing to check and would pass for the wrong
    // reason.
    ASSERT_GT(requests.size(), before);
    for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(before); r != requests.end(); ++r) {
        // rfind with position 0 tests for a prefix: it looks at the start of the path and nowhere
        // else.
        EXPECT_EQ(r->rfind("nemotron_coreml_560ms/", 0), 0u) << *r << " is not a file of the 560 ms folder";
    }
}

TEST_F(StreamingNemotronAsrManagerHubTest, ACorruptCachedBundleIsPurgedAndFetchedOnce) {
    NemotronHub hub;
    // This engine exists just to fill the cache and is destroyed at the end of the statement.
    StreamingNemotronAsrManager().loadModels();
    const auto program =
        hub.defaultModels() / "nemotron-streaming" / "2240ms" / "encoder" / "encoder_int8.mlmodelc" / "model.mil";
    // The file is still there, so its presence alone gives no hint of the damage; it comes to
    // light when the program is parsed.
    std::ofstream(program, std::ios::trunc) << "program(1.0) { not a program";

    StreamingNemotronAsrManager engine;
    engine.loadModels();
    // One request filled the cache and one came from the recovery. The undamaged decoder was
    // fetched twice too, because the recovery replaces the folder, not the single bundle.
    EXPECT_EQ(hub.requestsOf("nemotron_coreml_2240ms/encoder/encoder_int8.mlmodelc/model.mil"), 2u);
    EXPECT_EQ(hub.requestsOf("nemotron_coreml_2240ms/decoder.mlmodelc/model.mil"), 2u) << "the whole folder again";
    EXPECT_TRUE(log_.contains("First load failed: "));
    engine.appendAudio(testsupport::monoBuffer(std::vector<float>(35'840, 0.1f)));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.getTokenTimings().size(), 28u);
}

TEST_F(StreamingNemotronAsrManagerHubTest, AnEncoderGivingZerosIsFetchedOnceMoreAndThenReported) {
    auto options = countingBundles();
    options.encoderAllZero = true;
    NemotronHub hub(options);
    StreamingNemotronAsrManager engine;
    EXPECT_THAT([&] { engine.loadModels(); }, ThrowsKind<ASRError>(ASRError::Kind::encoderInstantiationFailed));
    // The hub serves the same zero-giving encoder again, so the second load fails as well. Two
    // requests show that there is no third attempt.
    EXPECT_EQ(hub.requestsOf("nemotron_coreml_2240ms/encoder/encoder_int8.mlmodelc/model.mil"), 2u);
}

// The streaming contract, with the default model cache filled from one hub for the process.
struct NemotronEngineTraits {
    using Engine = StreamingNemotronAsrManager;

    static std::unique_ptr<Engine> make() {
        // Created on the first call and kept until the process ends, so its environment stays set
        // and later engines find the cache that the first load filled.
        static NemotronHub hub;
        return std::make_unique<Engine>();
    }
    // One whole 2240 ms chunk: 224 frames of 160 samples.
    static std::size_t chunkSamples() { return 35'840; }
    static std::vector<float> speech(std::size_t samples) {
        return testsupport::sine(300, 16'000, static_cast<std::int64_t>(samples));
    }
    static std::vector<float> bufferedSamples(const Engine& engine) { return engine.bufferedAudio(); }
    static std::string typeName() { return "StreamingNemotronAsrManager"; }
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
// The instantiation has to stand in the namespace where the typed suite is defined, because the
// macro refers to names generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(StreamingNemotronAsrManager, StreamingAsrManagerContract,
                               ::testing::Types<sonwright::NemotronEngineTraits>);
}  // namespace testsupport

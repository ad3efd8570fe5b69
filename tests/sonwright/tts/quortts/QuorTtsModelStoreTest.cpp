// The QuorTts model store against a fixture repository on the loopback hub.
#include "sonwright/tts/quortts/QuorTtsModelStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsResourceDownloader.hpp"
#include "support/BundleWriter.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testing::HasSubstr;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// A stand-in bundle: y = x.
void writeBundle(const fs::path& folder, const std::string& name) {
    // The names and shapes declared here must agree with the program text, which takes x and
    // returns y. These models are loaded but not run in this file, so an identity is enough.
    testsupport::BundleWriter writer;
    writer.input("x", "Float32", {1}).output("y", "Float32", {1});
    writer.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1]> x) {\n"
                   "tensor<fp32, [1]> y = identity(x = x)[name = string(\"y\")];\n    } -> (y);\n}\n");
    fs::create_directories(folder);
    writer.write(folder, name);
}

// The repository: both variants, both vocoders, the tokens and the configuration.
void writeRepository(const fs::path& folder) {
    // Encoder and decoder exist once per variant, while the vocoders lie in a folder of their own
    // that both variants share.
    for (const char* variant : {"gpu", "ane"}) {
        writeBundle(folder / variant, "TextEncoder");
        writeBundle(folder / variant, "FmDecoder");
    }
    writeBundle(folder / "vocoder", "Vocoder282");
    writeBundle(folder / "vocoder", "Vocoder555");
    // Two symbols, which is the vocabulary size checked after a download.
    std::ofstream(folder / "tokens.txt", std::ios::binary) << "_\t0\na\t1\n";
    std::ofstream(folder / "config.json", std::ios::binary) << "{}";
}

// Compares whole messages, so a longer line that merely contains the text is not counted.
std::size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// source_ is the repository the hub offers and cache_ is where the store keeps its copy. The cache
// starts empty and the hub has nothing to serve until a test calls serve(), so each test chooses
// what exists on either side.
class QuorTtsModelStoreTest : public testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // Written before serve() is called, which lets a test delete a bundle from the source
        // first.
        writeRepository(source_.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // The folder below the cache root where the downloader puts, and looks for, the repository.
    fs::path repo() const { return cache_.path() / "quortts"; }
    void serve() { hub_.serveDirectory(source_.path()); }

    testsupport::TemporaryDirectory source_;
    LoopbackHttpServer server_;
    // server_ is declared earlier because both the hub and the environment need it while they are
    // being built.
    FakeHub hub_{server_, remotePath(Repo::quortts)};
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(QuorTtsModelStoreTest, ACompleteCacheAsksTheHubNothingAndAMissingConfigStillDownloads) {
    serve();
    // Fills the cache directly, so the call below has nothing to fetch.
    writeRepository(repo());
    EXPECT_EQ(QuorTtsResourceDownloader::ensureModels(cache_.path(), "gpu"), repo());
    EXPECT_TRUE(log_.contains("QuorTTS assets found in cache at " + repo().string(), "QuorTtsResourceDownloader"));
    EXPECT_TRUE(server_.requests().empty());

    // One absent file, even this small one, makes the cache count as incomplete and sends the
    // store to the hub.
    fs::remove(repo() / "config.json");
    QuorTtsModelStore store(cache_.path(), "gpu", std::nullopt);
    store.loadIfNeeded();
    EXPECT_FALSE(server_.requests().empty());
    EXPECT_TRUE(fs::exists(repo() / "config.json"));
    EXPECT_EQ(store.tokenizer().vocabSize(), 2);
    EXPECT_TRUE(log_.contains("Downloading QuorTTS CoreML assets (gpu/) from HuggingFace"));
}

TEST_F(QuorTtsModelStoreTest, ComputeUnitsFollowTheVariantUnlessOverridden) {
    serve();
    // The cache is still empty, so this store downloads its variant first.
    QuorTtsModelStore ane(cache_.path(), "ane", std::nullopt);
    ane.loadIfNeeded();
    EXPECT_EQ(ane.textEncoder()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.fmDecoder()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The variant's choice covers the encoder and the decoder; the vocoder stays on CPU and GPU
    // even for "ane".
    EXPECT_EQ(ane.vocoder(282)->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(log_.contains("Loaded ane/TextEncoder.mlmodelc", "QuorTtsModelStore"));

    QuorTtsModelStore gpu(cache_.path(), "gpu", std::nullopt);
    gpu.loadIfNeeded();
    EXPECT_EQ(gpu.textEncoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);

    // An explicit choice wins over the variant and, unlike the variant's own, reaches both
    // vocoders as well.
    QuorTtsModelStore cpu(cache_.path(), "ane", MLComputeUnits::cpuOnly);
    cpu.loadIfNeeded();
    for (const auto& model : {cpu.textEncoder(), cpu.fmDecoder(), cpu.vocoder(282), cpu.vocoder(555)}) {
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);
    }
}

TEST_F(QuorTtsModelStoreTest, VocodersLoadOnceForTheirBucketAndAgainAfterUnload) {
    serve();
    QuorTtsModelStore store(cache_.path(), "gpu", std::nullopt);
    // Vocoders are loaded on request, but before the first loadIfNeeded() no repository folder is
    // known to load them from.
    EXPECT_THAT([&] { store.vocoder(282); }, ThrowsKind<QuorTtsError>(QuorTtsError::Kind::notInitialized));
    EXPECT_THAT([&] { store.textEncoder(); }, ThrowsKind<QuorTtsError>(QuorTtsError::Kind::notInitialized));
    store.loadIfNeeded();
    const auto first = store.vocoder(555);
    // The same pointer and a single load line show that the second request was answered from
    // memory.
    EXPECT_EQ(store.vocoder(555), first);
    EXPECT_EQ(countOf(log_.messages(), "Loaded vocoder/Vocoder555.mlmodelc"), 1u);
    // Any other bucket takes the larger vocoder, cached under the bucket asked for.
    const auto other = store.vocoder(300);
    EXPECT_NE(other, first);
    EXPECT_EQ(store.vocoder(300), other);
    // Bucket 300 reads the 555 file a second time because its entry is separate from that of 555.
    // Its own repeated request adds no third load.
    EXPECT_EQ(countOf(log_.messages(), "Loaded vocoder/Vocoder555.mlmodelc"), 2u);

    // Drops the models but keeps the folder, so the decoder is refused while a vocoder can still
    // be loaded without another loadIfNeeded().
    store.unload();
    EXPECT_THAT([&] { store.fmDecoder(); }, ThrowsKind<QuorTtsError>(QuorTtsError::Kind::notInitialized));
    EXPECT_EQ(store.repoDirectory(), repo());
    EXPECT_NE(store.vocoder(282), nullptr);  // from the remembered folder
}

TEST_F(QuorTtsModelStoreTest, MissingAndBrokenModelsAreNamed) {
    // The hub lacks the decoder too: the download cannot restore it.
    fs::remove_all(source_.path() / "gpu" / "FmDecoder.mlmodelc");
    serve();
    // Starts from a full cache and takes away just the decoder, so the error has to name that one
    // bundle.
    writeRepository(repo());
    fs::remove_all(repo() / "gpu" / "FmDecoder.mlmodelc");
    QuorTtsModelStore store(cache_.path(), "gpu", std::nullopt);
    EXPECT_THAT([&] { store.loadIfNeeded(); }, ThrowsKind<QuorTtsError>(QuorTtsError::Kind::downloadFailed, WhatIs(HasSubstr("gpu/FmDecoder.mlmodelc"))));

    writeRepository(repo());
    // The bundle's folder and files are all present, so the presence check passes and the fault
    // appears only on loading. That is why the kind is corruptedModel and not downloadFailed.
    std::ofstream(repo() / "ane" / "TextEncoder.mlmodelc" / "model.mil", std::ios::trunc) << "not a program";
    QuorTtsModelStore broken(cache_.path(), "ane", std::nullopt);
    EXPECT_THAT([&] { broken.loadIfNeeded(); },
                ThrowsKind<QuorTtsError>(QuorTtsError::Kind::corruptedModel,
                                         WhatIs(HasSubstr("QuorTTS model ane/TextEncoder.mlmodelc failed to load: "))));
}

}  // namespace
}  // namespace sonwright

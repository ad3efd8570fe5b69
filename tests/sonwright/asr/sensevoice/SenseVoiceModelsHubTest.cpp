// The SenseVoice model set from a hub repository served on the loopback interface, and its
// loading from a folder: the precision's encoder, the package fallback, recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/asr/sensevoice/SenseVoiceManager.hpp"
#include "sonwright/asr/sensevoice/SenseVoiceModels.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyBucketedAsrBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::Not;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::TinySenseVoiceBundles;

// Each test gets its own loopback server, hub and data folder, so a first download starts with no
// models present and the requests counted belong to that test alone.
class SenseVoiceModelsHubTest : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so REGISTRY_URL and XDG_DATA_HOME already point at this
    // fixture when the registry is reset. The registry and the offline switch are static state
    // that an earlier test may have changed.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        TinySenseVoiceBundles::writeRepository(source.path());
        hub_.serveDirectory(source.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Where a download must land under XDG_DATA_HOME. The tests compare it with the path download
    // returns and reach into it to damage a file.
    fs::path repository() const { return data_.path() / "Sonwright" / "Models" / "sensevoice-small"; }

    // Declaration order matters: hub_ is built on server_, and environment_ reads both
    // server_.baseURL() and data_.path(), so those have to exist first.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::senseVoiceSmall)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(SenseVoiceModelsHubTest, EachPrecisionFetchesItsOwnEncoderOnce) {
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), repository());
    EXPECT_TRUE(log_.contains("Downloading SenseVoice models from HuggingFace..."));
    EXPECT_TRUE(log_.contains("Successfully downloaded SenseVoice models"));
    EXPECT_THAT(hub_.fileRequests(), Contains("SenseVoiceSmall_int8.mlmodelc/model.mil"));
    EXPECT_THAT(hub_.fileRequests(), Not(Contains("SenseVoiceSmall_fp32.mlmodelc/model.mil")));
    // The total covers every request to the server, not just file fetches, so the unchanged count
    // after the second download shows that finding the models present takes no network traffic at
    // all.
    const auto requests = server_.requests().size();
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), repository());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("SenseVoice models already present at: " + repository().string()));

    // Passing true makes download go back to the hub although the files are already there.
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, true);
    EXPECT_GT(server_.requests().size(), requests);

    // fp32 asks for every compute unit; the others for the CPU and the neural engine.
    const auto fp32 = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(fp32.encoder->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(fp32.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // A plain load works here because the int8 encoder fetched earlier still sits in the
    // repository beside the fp32 one.
    const auto int8 = SenseVoiceModels::load(repository(), SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(int8.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log_.contains("Loaded SenseVoice (encoder: fp32, vocab: 16)"));
}

TEST_F(SenseVoiceModelsHubTest, ACorruptBundleIsPurgedAndFetchedOnce) {
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below reads the damaged file.
    std::ofstream(repository() / "SenseVoiceSmall.mlmodelc" / "model.mil") << "not a program";
    const auto before = hub_.fileRequests().size();
    const auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16);
    // Requests accumulate from the start of the test; cutting off the first `before` entries
    // leaves those made during the load. One fetch of model.mil among them means recovery replaced
    // the file without looping.
    auto after = hub_.fileRequests();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(after.begin(), after.end(), "SenseVoiceSmall.mlmodelc/model.mil"), 1);
    EXPECT_EQ(manager->transcribe(TinySenseVoiceBundles::audio({2, 7})), "world");
}

// The int8 encoder is written only as a package. modelsExist answers false for it, yet load
// succeeds by compiling the package, so a false answer does not mean that load would throw.
TEST(SenseVoiceModelsTest, APackageIsCompiledOnEachLoadAndAMissingModelIsNamed) {
    testsupport::TemporaryDirectory folder;
    TinySenseVoiceBundles::write(folder.path(), "SenseVoiceSmall_fp32");
    TinySenseVoiceBundles::writeEncoderPackage(folder.path(), "SenseVoiceSmall_int8");
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder.path(), SenseVoiceEncoderPrecision::int8));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder.path(), SenseVoiceEncoderPrecision::fp32));
    testsupport::TemporaryDirectory scratch;
    // Points temporary files at a folder of the test's own, so that leftovers of compilation can
    // be detected by checking that it is empty.
    const testsupport::ScopedEnvironment temporaryFolder({{"TMPDIR", scratch.path().string()}}, true);
    // The manager lives inside the loop body, so both are destroyed before the folder is
    // inspected. The second pass shows that a package can be loaded again after the first compiled
    // copy is gone.
    for (int load = 0; load < 2; ++load) {
        SenseVoiceManager manager(SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::int8));
        EXPECT_EQ(manager.transcribe(TinySenseVoiceBundles::audio({6, 7})), "hello world");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));  // each compiled copy went with its load
    // The fp16 encoder's name carries no precision suffix, so the expected message ends in plain
    // SenseVoiceSmall.
    EXPECT_THAT([&] { SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16); },
                testsupport::ThrowsKind<ASRError>(
                    ASRError::Kind::processingFailed,
                    testsupport::ErrorProperty(&ASRError::message, "SenseVoice model not found: SenseVoiceSmall")));
}

}  // namespace
}  // namespace sonwright

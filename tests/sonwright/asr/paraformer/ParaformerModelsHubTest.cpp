// The Paraformer model set from a hub repository served on the loopback interface, and its
// loading from a folder: file names per precision, the package fallback, recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/paraformer/ParaformerManager.hpp"
#include "sonwright/asr/paraformer/ParaformerModels.hpp"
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
using testsupport::TinyParaformerBundles;

// Serves a tiny model repository from a local server and sends both the registry address and the
// data folder to the test's own resources, so downloads stay on the machine. The members depend on
// their order: the hub needs the server, and the environment needs the server's address and the
// data folder. Destruction runs the other way, so the environment object goes before what it
// points at.
class ParaformerModelsHubTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the registry is reset with the test's environment
    // already in place. Offline mode is static state that another test could have left on.
    // `source` lives until the end of this function, so the hub has to take in the files before
    // then.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        TinyParaformerBundles::writeRepository(source.path());
        hub_.serveDirectory(source.path());
    }
    // Runs while the server still exists, so the registry forgets its address before the server
    // goes away.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Where a download without an explicit folder has to land under XDG_DATA_HOME; the tests
    // compare the returned path with it.
    fs::path repository() const { return data_.path() / "Sonwright" / "Models" / "paraformer-large-zh"; }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::paraformerLargeZh)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(ParaformerModelsHubTest, DownloadsOnceAndAForcedDownloadFetchesAgain) {
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), repository());
    EXPECT_TRUE(log_.contains("Downloading Paraformer models from HuggingFace..."));
    EXPECT_TRUE(log_.contains("Successfully downloaded Paraformer models"));
    EXPECT_TRUE(ParaformerModels::modelsExist(repository(), ParaformerPrecision::int8));
    // The baseline for the next two downloads: one that finds the files must add no request at
    // all, not even a listing, while a forced one must add some.
    const auto requests = server_.requests().size();

    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), repository());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("Paraformer models already present at: " + repository().string()));

    ParaformerModels::download(ParaformerPrecision::int8, true);
    EXPECT_GT(server_.requests().size(), requests);

    // The int8 files are the ones loaded, with the compute units each model asks for.
    const auto models = ParaformerModels::load(repository(), ParaformerPrecision::int8);
    // Switched on after the load, so the names collected are those of models that really
    // predicted, which file checks alone could not show.
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::predictions);
    coreml::ProgramProfile::reset();
    ParaformerManager(models).transcribe(TinyParaformerBundles::audio({{1.0F, 3}, {0.0F, -1}}));
    std::set<std::string> used;
    for (const auto& entry : coreml::ProgramProfile::snapshot()) used.insert(entry.model);
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::off);
    // A superset check, because the preprocessor and the weight model also run and appear under
    // their own names. The next line makes sure that the encoder without the suffix did not run in
    // place of the int8 one.
    EXPECT_THAT(used, testing::IsSupersetOf({"ParaformerEncoder_int8.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}));
    EXPECT_THAT(used, Not(Contains("ParaformerEncoder.mlmodelc")));
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log_.contains("Loaded Paraformer (encoder/decoder: int8, vocab: 10)"));
}

TEST_F(ParaformerModelsHubTest, ACorruptBundleIsPurgedAndFetchedOnce) {
    ParaformerModels::download(ParaformerPrecision::fp16);
    // The file stays present but cannot be read as a program, so looking for the files is not
    // enough to find the damage; it shows when the model is loaded.
    std::ofstream(repository() / "ParaformerDecoder.mlmodelc" / "model.mil") << "not a program";
    const auto before = hub_.fileRequests();
    const auto manager = ParaformerManager::load(ParaformerPrecision::fp16);
    auto after = hub_.fileRequests();
    // Drops the requests of the first download, leaving those made by the recovery.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    // Exactly one new request: the damaged file is fetched again, and the recovery does not go
    // round in a loop.
    EXPECT_EQ(std::count(after.begin(), after.end(), "ParaformerDecoder.mlmodelc/model.mil"), 1);
    EXPECT_EQ(manager->transcribe(TinyParaformerBundles::audio({{1.0F, 3}, {0.0F, -1}})), "ni");
}

TEST(ParaformerModelsTest, APackageIsCompiledOnEachLoadAndAMissingModelIsNamed) {
    testsupport::TemporaryDirectory folder;
    TinyParaformerBundles::write(folder.path());
    // With the compiled bundle gone the set counts as incomplete, until the package written below
    // gives the loader something to compile.
    fs::remove_all(folder.path() / "ParaformerEncoder.mlmodelc");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));
    TinyParaformerBundles::writeEncoderPackage(folder.path(), "ParaformerEncoder");
    testsupport::TemporaryDirectory scratch;
    // Sends temporary files to a folder that the test owns, so that any compiled copy left behind
    // can be seen in the check after the loop.
    const testsupport::ScopedEnvironment temporaryFolder({{"TMPDIR", scratch.path().string()}}, true);
    // The manager is destroyed at the end of each round, before the folders are checked.
    // Transcribing inside the round shows that the compiled model stays usable for as long as its
    // manager lives.
    for (int load = 0; load < 2; ++load) {
        ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
        EXPECT_EQ(manager.transcribe(TinyParaformerBundles::audio({{1.0F, 7}, {0.0F, -1}})), "zai");
    }
    // The compiled form is not stored beside the package, so the second load could not have picked
    // up a bundle left by the first.
    EXPECT_FALSE(fs::exists(folder.path() / "ParaformerEncoder.mlmodelc"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));  // each compiled copy went with its load

    // Now neither form of the encoder exists, and the error names the model without an extension,
    // since either form would have done.
    fs::remove_all(folder.path() / "ParaformerEncoder.mlpackage");
    EXPECT_THAT([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); },
                testsupport::ThrowsKind<ASRError>(
                    ASRError::Kind::processingFailed,
                    testsupport::ErrorProperty(&ASRError::message, "Paraformer model not found: ParaformerEncoder")));
    std::ofstream(folder.path() / "vocab.json") << R"([1, 2])";
    // The encoder is put back so that the broken vocabulary is the one thing left to fail on.
    TinyParaformerBundles::writeEncoderPackage(folder.path(), "ParaformerEncoder");
    EXPECT_THAT([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); },
                testsupport::ThrowsKind<ASRError>(
                    ASRError::Kind::processingFailed,
                    testsupport::ErrorProperty(&ASRError::message, "Failed to parse vocab.json (expected array or dict)")));
}

}  // namespace
}  // namespace sonwright

// The offline models fetched from a hub repository served on the loopback interface into a
// temporary data folder: tiny bundles in the real format, at the pinned revision.
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Bundles = testsupport::TinyOfflineDiarizerBundles;
using coreml::MLComputeUnits;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

// Serves the tiny bundles from a loopback hub and sends the default models folder into a temporary
// directory, so the tests can compare files on disk, loaded models and hub requests.
class OfflineDiarizerModelsHubTest : public testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        Bundles::writeAll(source.path());
        hub_.serveDirectory(source.path());
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    fs::path defaultModels() const { return data_.path() / "Sonwright" / "Models"; }

    // Counts the file requests whose path contains the fragment. The list is held in a local so
    // that both iterators belong to the same one.
    std::size_t requestsFor(const std::string& fragment) const {
        const auto paths = hub_.fileRequests();
        return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [&](const std::string& path) {
            return path.find(fragment) != std::string::npos;
        }));
    }

    // environment_ reads the address of server_ and the path of data_, so both have to be declared
    // before it.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::diarizer), std::string(revision(Repo::diarizer))};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

// Without a folder or a configuration, three models get all compute units while the filter bank
// stays on the CPU.
TEST_F(OfflineDiarizerModelsHubTest, LoadsIntoTheDefaultFolderWithTheFilterBankOnTheCpu) {
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), defaultModels());
    std::vector<double> progress;
    // The callback fills a local vector by reference, which is valid because load() returns the
    // finished models and progress outlives the call.
    const auto models = OfflineDiarizerModels::load(std::nullopt, std::nullopt, [&](const DownloadProgress& p) {
        progress.push_back(p.fractionCompleted);
    });
    const auto folder = defaultModels() / "speaker-diarization";
    for (const char* file : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                             "plda-parameters.json"}) {
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    ASSERT_EQ(models.pldaPsi.size(), 128u);
    // One value from the middle of the 128 shows that the decoded parameters kept their positions.
    EXPECT_EQ(models.pldaPsi[3], 3.5);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(log_.contains("Loading offline diarization models from " + defaultModels().string(),
                              "OfflineDiarizerModels"));
    EXPECT_TRUE(log_.contains("computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)", "OfflineDiarizerModels"));
}

// Passes both optional arguments: the caller's units apply to three models but not to the filter
// bank, and a parameter file in the chosen root takes precedence over the downloaded one.
TEST_F(OfflineDiarizerModelsHubTest, TheCallersUnitsGoToThreeModelsAndARootParameterFileWins) {
    const auto root = data_.path() / "models";
    // Two values instead of 128, so the size alone tells which file was read. It has to be there
    // before load() runs.
    Bundles::writePldaParameters(root, {9.0f, 8.0f});
    const auto models = OfflineDiarizerModels::load(
        root, coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine});
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // The downloaded parameters are present as well, so the root file was preferred and not merely
    // the only one available.
    EXPECT_TRUE(fs::exists(root / "speaker-diarization" / "plda-parameters.json"));
    EXPECT_EQ(models.pldaPsi, (std::vector<double>{9.0, 8.0}));
    EXPECT_TRUE(log_.contains("segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"));
    // With an explicit root, nothing may be written to the default folder.
    EXPECT_FALSE(fs::exists(defaultModels()));
}

TEST_F(OfflineDiarizerModelsHubTest, ACorruptFilterBankIsPurgedAndFetchedAgainOnce) {
    const auto root = data_.path() / "models";
    // The first load fills the cache, so the next one starts from files on disk.
    OfflineDiarizerModels::load(root);
    const auto bundle = root / "speaker-diarization" / "FBank.mlmodelc";
    // Overwrites the cached program with text that cannot be parsed. The temporary stream is
    // closed at the end of the statement, so the next load sees the whole change.
    std::ofstream(bundle / "model.mil", std::ios::trunc) << "program(1.0) { not a program";
    // Taken after the first load, so the difference below counts only the repair.
    const auto fetchedBefore = requestsFor("FBank.mlmodelc/model.mil");

    const auto models = OfflineDiarizerModels::load(root);
    ASSERT_NE(models.fbankModel, nullptr);
    // Exactly one more request: the cached bundle was tried first, and a single new download was
    // enough.
    EXPECT_EQ(requestsFor("FBank.mlmodelc/model.mil"), fetchedBefore + 1);
    EXPECT_TRUE(log_.contains("First load failed: "));
    EXPECT_TRUE(log_.contains("Deleting cache and re-downloading"));
}

}  // namespace
}  // namespace sonwright

// The CAM++ embedder's models fetched from a hub repository served on the loopback interface.
#include <gtest/gtest.h>

#include "../download/DownloadTestSupport.hpp"
#include "../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/speaker/CampPlusEmbedder.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::TinyCampPlusBundles;

// Serves tiny CAM++ bundles from a local hub and sends downloads into a temporary data folder.
// Member order matters: `hub_` and `environment_` are built from `server_`, and `environment_`
// also needs `data_`.
class CampPlusModelsHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // The folder is local to SetUp, but the requests come later, so `serveDirectory` has to
        // take what it needs before this function ends.
        const testsupport::TemporaryDirectory source;
        TinyCampPlusBundles::writePreprocessor(source.path());
        TinyCampPlusBundles::writeNetwork(source.path());
        hub_.serveDirectory(source.path());
        // Adds 1 for each regular file and 0 for each directory, which gives the number of files a
        // full download must request.
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) servedFiles_ += entry.is_regular_file();
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    fs::path repositoryFolder() const { return data_.path() / "Sonwright" / "Models" / "campplus"; }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::campPlus)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
    std::size_t servedFiles_ = 0;
};

TEST_F(CampPlusModelsHubTest, DownloadsOnceAndThenFindsTheModelsPresent) {
    EXPECT_EQ(CampPlusModels::download(true), repositoryFolder());  // forced on a missing folder
    EXPECT_TRUE(CampPlusModels::modelsExist(repositoryFolder()));
    EXPECT_TRUE(log_.contains("Downloading CAM++ models from HuggingFace...", "CampPlusModels"));

    // The count is taken after the first download. `load` must then find the models on disk and
    // leave it unchanged.
    const auto requests = server_.requests().size();
    const auto embedder = CampPlusEmbedder::load();
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("CAM++ models already present at: " + repositoryFolder().string(), "CampPlusModels"));
    EXPECT_EQ(embedder->embed(std::vector<float>(16'000, 0.5f)).size(), CampPlusEmbedder::embeddingDim);
}

TEST_F(CampPlusModelsHubTest, AFolderMissingAModelIsDownloadedAndAForcedDownloadFetchesAgain) {
    // With only the preprocessor in place the folder is incomplete, so `downloadAndLoad` has to go
    // to the hub.
    TinyCampPlusBundles::writePreprocessor(repositoryFolder());
    const auto models = CampPlusModels::downloadAndLoad();
    EXPECT_TRUE(CampPlusModels::modelsExist(repositoryFolder()));
    EXPECT_FALSE(hub_.fileRequests().empty());

    const auto before = hub_.fileRequests().size();
    CampPlusModels::download(true);
    // The folder is complete by now, yet a forced download requests as many files as the hub
    // serves instead of skipping those present.
    EXPECT_EQ(hub_.fileRequests().size() - before, servedFiles_);
    EXPECT_TRUE(CampPlusModels::modelsExist(repositoryFolder()));
}

}  // namespace
}  // namespace sonwright

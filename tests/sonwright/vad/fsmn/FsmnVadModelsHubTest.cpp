// The FSMN detector's models fetched from a hub repository served on the loopback interface.
#include <gtest/gtest.h>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/vad/fsmn/FsmnVadManager.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::TinyFsmnVadBundles;

class FsmnVadModelsHubTest : public ::testing::Test {
protected:
    // Serves freshly written bundles as the repository. The source folder is local to this method
    // while the tests download later, so the hub must not depend on reading those files after it
    // returns.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        const testsupport::TemporaryDirectory source;
        TinyFsmnVadBundles::writePreprocessor(source.path());
        TinyFsmnVadBundles::writeScorer(source.path());
        hub_.serveDirectory(source.path());
        // Bundles are folders, so the walk is recursive; directories add 0 and regular files add
        // 1.
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) servedFiles_ += entry.is_regular_file();
    }
    // Keeps registry settings made during one test from reaching the next, whose server is a
    // different one.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Has to match where the download puts the models under XDG_DATA_HOME, which the environment
    // below points at the temporary folder.
    fs::path repositoryFolder() const { return data_.path() / "Sonwright" / "Models" / "fsmn-vad"; }

    // The order of these members matters: the hub and the environment are initialised from the
    // server, and the environment also needs the data folder. On destruction the environment goes
    // before both.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::fsmnVad)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
    std::size_t servedFiles_ = 0;
};

TEST_F(FsmnVadModelsHubTest, DownloadsOnceAndThenFindsTheModelsPresent) {
    EXPECT_EQ(FsmnVadModels::download(true), repositoryFolder());  // forced on a missing folder
    EXPECT_TRUE(FsmnVadModels::modelsExist(repositoryFolder()));
    EXPECT_TRUE(log_.contains("Downloading FSMN-VAD models from HuggingFace...", "FsmnVadModels"));

    // Counting requests of any kind shows that loading models already present does not even ask
    // the server for a listing.
    const auto requests = server_.requests().size();
    const auto detector = FsmnVadManager::load();
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("FSMN-VAD models already present at: " + repositoryFolder().string(), "FsmnVadModels"));
    EXPECT_EQ(detector->detect(std::vector<float>(16'000, 0.9f)), (std::vector<FsmnVadSegment>{{0, 1'000}}));
}

TEST_F(FsmnVadModelsHubTest, AFolderMissingAModelIsDownloadedAndAForcedDownloadFetchesAgain) {
    // With the preprocessor alone the folder exists but is incomplete, so its mere presence must
    // not count as a finished download.
    TinyFsmnVadBundles::writePreprocessor(repositoryFolder());
    const auto models = FsmnVadModels::downloadAndLoad();
    EXPECT_TRUE(FsmnVadModels::modelsExist(repositoryFolder()));
    EXPECT_FALSE(hub_.fileRequests().empty());

    const auto before = hub_.fileRequests().size();
    FsmnVadModels::download(true);
    // The difference equals the number of served files, so a forced download fetches each file
    // again although the folder is complete.
    EXPECT_EQ(hub_.fileRequests().size() - before, servedFiles_);
    EXPECT_TRUE(FsmnVadModels::modelsExist(repositoryFolder()));
}

}  // namespace
}  // namespace sonwright

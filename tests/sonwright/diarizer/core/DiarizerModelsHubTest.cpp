// The streaming diarizer's models fetched from a hub repository served on the loopback
// interface into a temporary data folder: tiny bundles in the real format, at the pinned
// revision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/diarizer/core/DiarizerManager.hpp"
#include "sonwright/diarizer/core/DiarizerModels.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyDiarizerBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

// Gives each test a hub of its own and an empty data folder. The member order matters: the hub
// needs the server, and the environment needs the server's address and the folder's path.
// Destruction runs backwards, so the environment is put back while both still exist.
class DiarizerModelsHubTest : public testing::Test {
protected:
    // Runs after the members are built, so the registry is reset with the environment already
    // pointing at the loopback server. Registry and offline mode are process-wide, and an earlier
    // test may have changed them.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        serve(true);
    }
    // Resets the same process-wide state again, so that tests of other suites in this process do
    // not inherit it.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // Publishes the segmentation bundle and, when asked, the embedding bundle.
    void serve(bool withEmbedding) {
        // The folder is needed only while the hub is filled: the hub is given the contents of each
        // file, so the bundles may vanish when this method returns.
        testsupport::TemporaryDirectory source;
        testsupport::TinyDiarizerBundles::writeSegmentation(source.path());
        if (withEmbedding) testsupport::TinyDiarizerBundles::writeEmbedding(source.path());
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                // A bundle is a directory, so its files are published one by one under their path
                // relative to the folder. The generic form keeps forward slashes, as the paths in
                // a repository have.
                hub_.setFile(fs::relative(entry.path(), source.path()).generic_string(),
                             testsupport::readFile(entry.path()));
            }
        }
    }

    // Follows from XDG_DATA_HOME, which the fixture points at its temporary folder; no test writes
    // into the user's real data folder.
    fs::path defaultModels() const { return data_.path() / "Sonwright" / "Models"; }

    LoopbackHttpServer server_;
    // Serves the files at the revision the code has pinned. A download that asked for another
    // revision would not find them here.
    FakeHub hub_{server_, remotePath(Repo::diarizer), std::string(revision(Repo::diarizer))};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;  // retries of failed transfers do not wait
};

TEST_F(DiarizerModelsHubTest, TheEnvironmentVariableCIChoosesCPUAndNeuralEngine) {
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    // Names the address and the data folder again with the fixture's values, so that the download
    // below still goes to the loopback server and into the temporary folder.
    testsupport::ScopedEnvironment ci{{{"CI", ""}, {"REGISTRY_URL", server_.baseURL()},
                                       {"XDG_DATA_HOME", data_.path().string()}}};
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // Called without a configuration, so both models must report the compute units that the
    // default picks while the variable is set.
    const auto models = DiarizerModels::download();
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

// Goes the whole way a first user goes: fetch into the default folder, load, find the files again
// without the network, and run the manager with them.
TEST_F(DiarizerModelsHubTest, DownloadsIntoTheDefaultFolderOnceAndDiarizesWithTheModels) {
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), defaultModels() / "speaker-diarization");
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));

    std::vector<double> progress;
    const auto models = DiarizerModels::download(std::nullopt, std::nullopt,
                                                 [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    EXPECT_TRUE(fs::exists(defaultModels() / "speaker-diarization" / "pyannote_segmentation.mlmodelc"));
    EXPECT_TRUE(fs::exists(defaultModels() / "speaker-diarization" / "wespeaker_v2.mlmodelc"));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_GT(models.compilationDuration, 0.0);
    ASSERT_FALSE(progress.empty());
    // Only the end of the progress is fixed. The steps before it depend on how the transfers are
    // cut up.
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(log_.contains("Checking for diarizer models...", "DiarizerModels"));
    // Holds for listings and files alike: a single request without the revision could mix files of
    // two states of the repository.
    for (const auto& request : server_.requests()) EXPECT_THAT(request.path(), testing::HasSubstr(revision(Repo::diarizer)));

    // The same folder through load and downloadIfNeeded: nothing fetched again.
    const auto fetched = hub_.fileRequests().size();
    DiarizerModels::load();
    DiarizerModels::downloadIfNeeded(DiarizerModels::defaultModelsDirectory());
    EXPECT_EQ(hub_.fileRequests().size(), fetched);

    DiarizerManager manager;
    manager.initialize(models);
    // One second of silence is enough to run the downloaded segmentation model through the
    // manager; with nobody speaking no segment may come out.
    const auto result = manager.performCompleteDiarization(std::vector<float>(16'000, 0.0f));
    EXPECT_TRUE(result.segments.empty());
}

// The last part of the given folder is replaced by the repository's own folder name: y/z leads to
// y/speaker-diarization, and y/z itself is never made.
TEST_F(DiarizerModelsHubTest, AFolderGivenIsHonouredThroughItsParent) {
    // The second form ends in a separator. The parent of such a path is y/z and not y, so taking
    // the parent as it stands would put the models one level too deep.
    for (const auto& given : {data_.path() / "y" / "z", data_.path() / "y" / "z" / ""}) {
        SCOPED_TRACE(given);
        const auto models = DiarizerModels::download(given, coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::cpuOnly});
        EXPECT_TRUE(fs::exists(data_.path() / "y" / "speaker-diarization" / "wespeaker_v2.mlmodelc"));
        EXPECT_FALSE(fs::exists(data_.path() / "y" / "z"));
        EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
        // A given folder must be used instead of the default one, not in addition to it.
        EXPECT_FALSE(fs::exists(defaultModels()));
    }
    // load() resolves the folder by the same rule, so a caller can pass it the path used for the
    // download and find the models.
    EXPECT_NO_THROW(DiarizerModels::load(data_.path() / "y" / "z"));
}

TEST_F(DiarizerModelsHubTest, ARepositoryWithoutTheEmbeddingModelIsAFailedDownload) {
    // Takes over the same repository and revision on the fixture's server. If the complete hub
    // from SetUp() still answered, the download would succeed and the test would fail.
    FakeHub partial(server_, remotePath(Repo::diarizer), std::string(revision(Repo::diarizer)));
    testsupport::TemporaryDirectory source;
    testsupport::TinyDiarizerBundles::writeSegmentation(source.path());
    for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
        if (entry.is_regular_file()) {
            partial.setFile(fs::relative(entry.path(), source.path()).generic_string(), testsupport::readFile(entry.path()));
        }
    }
    // The repository answers and its files arrive, but one required model is not among them. This
    // must surface as a failed download and not as a later error from loading.
    EXPECT_THAT([] { DiarizerModels::download(); },
                testsupport::ThrowsKind<DiarizerError>(DiarizerError::Kind::modelDownloadFailed,
                                                       testsupport::WhatIs("Failed to download required models.")));
}

TEST_F(DiarizerModelsHubTest, TheLocalLoadReportsTheWallTimeOfItsTwoLoads) {
    const auto folder = data_.path() / "local";
    const auto segmentation = testsupport::TinyDiarizerBundles::writeSegmentation(folder);
    const auto embedding = testsupport::TinyDiarizerBundles::writeEmbedding(folder);
    // The clock is read outside the call, so the reported time has to fit inside this span. Times
    // of two loads that ran side by side and were then added up could exceed it.
    const auto started = std::chrono::steady_clock::now();
    const auto models = DiarizerModels::load(segmentation, embedding);
    const double outside = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_LE(models.compilationDuration, outside);
    EXPECT_TRUE(log_.contains("Loading predownloaded models", "DiarizerModels"));
    // Given both bundle paths, load() stays off the network; publishing the files in SetUp() makes
    // no request either.
    EXPECT_TRUE(server_.requests().empty());

    // A missing bundle is reported by the model runtime's own error, which passes through without
    // being turned into a DiarizerError.
    EXPECT_THROW(DiarizerModels::load(folder / "missing.mlmodelc", embedding), coreml::MLModelError);
}

}  // namespace
}  // namespace sonwright

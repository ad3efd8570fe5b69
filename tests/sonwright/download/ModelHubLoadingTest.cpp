/*
 * Drives model loading from end to end: a real bundle is written, served by a fake hub on a
 * loopback server, downloaded into a temporary folder and opened by the model runtime. Tests
 * damage the bundle on disk or on the hub, or inject errors into the load step, then count loads
 * and requests to see which recovery path was taken. A broken bundle is purged and fetched once
 * more, while unsupported programs, cancellations, transient errors and offline mode leave the
 * folder alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "DownloadTestSupport.hpp"
#include "FakeHub.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/BundleWriter.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace fs = std::filesystem;
using coreml::MLModelError;
using sonwright::DownloadConfig;
using sonwright::DownloadError;
using sonwright::DownloadProgress;
using sonwright::ModelHub;
using sonwright::Repo;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

namespace {

const std::string bundleName = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// Puts op in as the operation's name, so "add" computes x + x. An unknown name leaves the program
// well formed but impossible to run.
std::string doublingProgram(const std::string& op) {
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 3]> x) {
            tensor<fp32, [1, 3]> y = )" +
           op + R"((x = x, y = x)[name = string("y")];
    } -> (y);
}
)";
}

// The voice activity repository: one real bundle, written by the bundle writer and served.
class ModelHubLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Members are constructed before SetUp runs, so REGISTRY_URL already holds the server's
        // address when the registry is reset.
        sonwright::ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        serveBundle("add");
    }
    void TearDown() override {
        // Needed because the offline test ends with the switch still on.
        ModelHub::setOfflineMode(false);
        sonwright::ModelRegistry::resetForTesting();
    }

    // Serves a bundle whose program uses `op` (an unknown one makes it unsupported).
    void serveBundle(const std::string& op) {
        testsupport::TemporaryDirectory source;
        testsupport::BundleWriter writer;
        writer.input("x", "Float32", {1, 3}).output("y", "Float32", {1, 3}).program(doublingProgram(op));
        // Drops the 9 characters of ".mlmodelc", as the writer is given the name without its
        // ending.
        const auto bundle = writer.write(source.path(), bundleName.substr(0, bundleName.size() - 9));
        // Serving a second time must replace this list, since the tests compare its length with
        // the number of file requests.
        bundleFiles.clear();
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            // The hub serves paths relative to the repository, so the bundle's own name goes in
            // front.
            const auto path = bundleName + "/" + fs::relative(entry.path(), bundle).string();
            hub.setFile(path, testsupport::readFile(entry.path()));
            bundleFiles.push_back(path);
        }
    }
    fs::path repoFolder() const { return dir / sonwright::folderName(Repo::vad); }
    fs::path bundle() const { return repoFolder() / bundleName; }
    // Only the program is overwritten and coremldata.bin stays, so the bundle still looks complete
    // and the fault shows up when it is loaded.
    void corruptOnDisk() const { std::ofstream(bundle() / "model.mil", std::ios::trunc) << "program(garbage"; }

    // loadWithRecovery around the real model load, counting the loads.
    std::shared_ptr<coreml::MLModel> load() {
        // The counter sits in the load step itself, so it shows how often recovery tried to open
        // the bundle, separately from how often files were fetched.
        return ModelHub::loadWithRecovery(Repo::vad, dir.path(), {bundleName}, std::nullopt, config, {}, [this] {
            ++loads;
            return coreml::MLModel::load(bundle());
        });
    }

    int loads = 0;
    std::vector<std::string> bundleFiles;
    // Declaration order matters here: the hub takes the server by reference and the environment
    // asks it for its address, so the server has to be constructed before both and destroyed after
    // them.
    LoopbackHttpServer server;
    FakeHub hub{server, "Marrowfield/silero-vad-coreml"};
    testsupport::TemporaryDirectory dir;
    testsupport::ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}}};
    testsupport::LogCapture log;
    testsupport::RecordingSleeper sleeper;
    DownloadConfig config{10.0, 0, 0.0, 4};
};

TEST_F(ModelHubLoadingTest, ABundleCorruptedOnDiskIsPurgedDownloadedAgainAndLoaded) {
    ASSERT_NE(load(), nullptr);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(hub.fileRequests().size(), bundleFiles.size());

    corruptOnDisk();
    loads = 0;
    ASSERT_NE(load(), nullptr);
    // The first attempt meets the damaged program; the second follows the purge and the new
    // download.
    EXPECT_EQ(loads, 2);
    // One fresh copy of every file, nothing more.
    EXPECT_EQ(hub.fileRequests().size(), 2 * bundleFiles.size());
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_TRUE(log.contains("Successfully deleted corrupted cache at " + repoFolder().string()));
}

TEST_F(ModelHubLoadingTest, ASecondFailureIsReportedAfterTheSizeDiagnosisNotLooped) {
    serveBundle("add");
    // The damage is on the hub this time, so the fresh copy is as broken as the first and
    // downloading again cannot help.
    hub.setFile(bundleName + "/model.mil", "program(garbage");
    EXPECT_THAT([&] { load(); }, ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(hub.fileRequests().size(), 2 * bundleFiles.size());
    // The hub lists the size of the damaged content, so the sizes agree, which points to the
    // published file and not to a cut-off download.
    EXPECT_TRUE(log.contains("Load still failing but all " + std::to_string(bundleFiles.size()) +
                             " required silero-vad files match their published HuggingFace sizes"));
}

TEST_F(ModelHubLoadingTest, ABundleTheRuntimeCannotRunIsNotPurged) {
    serveBundle("reduce_argmux");
    EXPECT_THAT(
        [&] {
            ModelHub::loadModels(Repo::vad, {bundleName}, dir.path(), coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                 config);
        },
        ThrowsKind<MLModelError>(MLModelError::Kind::unsupportedOperation));
    // One request per file: a second download would bring the same unsupported program, so none is
    // made.
    EXPECT_EQ(hub.fileRequests().size(), bundleFiles.size());
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    EXPECT_FALSE(log.contains("First load failed"));
}

TEST_F(ModelHubLoadingTest, OfflineLoadsNeverDeleteOrDownload) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { load(); }, ThrowsKind<DownloadError>(
                                     DownloadError::Kind::modelMissing,
                                     ErrorProperty(&DownloadError::missing, (std::vector<std::string>{bundleName}))));
    EXPECT_TRUE(log.contains("Offline mode: required models missing or incomplete at " + repoFolder().string() +
                             ": [\"" + bundleName + "\"]"));

    // Goes online just long enough to fill the folder, then damages it and notes the request count
    // before switching back.
    ModelHub::setOfflineMode(false);
    load();
    corruptOnDisk();
    const auto requests = server.requests().size();
    ModelHub::setOfflineMode(true);
    loads = 0;
    EXPECT_THROW(load(), MLModelError);
    EXPECT_EQ(loads, 1);
    // The damaged text is still there, so the folder was neither purged nor replaced.
    EXPECT_EQ(testsupport::readFile(bundle() / "model.mil"), "program(garbage");
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. "));
}

TEST_F(ModelHubLoadingTest, CancellationsAndTransientErrorsKeepTheCache) {
    // Fills the folder first, so that any later failure can come only from the injected load step.
    load();
    const auto requests = server.requests().size();
    // Exception pointers let one loop rethrow errors of unrelated types with their types intact.
    const std::vector<std::pair<std::exception_ptr, std::string>> cases{
        {std::make_exception_ptr(sonwright::CancellationError()), "Load cancelled; preserving model cache. "},
        {std::make_exception_ptr(DownloadError::stalled("f", 120)),
         "Load failed with transient network error; preserving model cache for resume. "},
    };
    for (const auto& [error, line] : cases) {
        int calls = 0;
        // The capture "error = error" makes a copy, because C++17 does not allow a lambda to
        // capture a structured binding directly.
        EXPECT_ANY_THROW(ModelHub::loadWithRecovery(Repo::vad, dir.path(), {bundleName}, std::nullopt, config, {},
                                                    [&calls, error = error] {
                                                        ++calls;
                                                        std::rethrow_exception(error);
                                                    }));
        // Neither error is retried; it reaches the caller after a single attempt.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ModelHubLoadingTest, LoadModelsReportsTheOpeningOfLocalBundles) {
    // This call does the downloading, so the one measured below finds everything on disk.
    ModelHub::loadModels(Repo::vad, {bundleName}, dir.path(), coreml::MLComputeUnits::cpuOnly, std::nullopt, config);
    std::vector<DownloadProgress> progress;
    const auto models = ModelHub::loadModels(Repo::vad, {bundleName}, dir.path(), coreml::MLComputeUnits::cpuOnly,
                                             std::nullopt, config,
                                             [&progress](const DownloadProgress& p) { progress.push_back(p); });
    ASSERT_EQ(models.size(), 1u);
    EXPECT_NE(models.at(bundleName), nullptr);
    // With nothing to fetch, progress starts at 0.5 with a count of 0 of 0 files. It stays there
    // while the bundle is opened and reaches 1.0 with an empty name once all are done.
    EXPECT_EQ(progress, (std::vector<DownloadProgress>{{0.5, sonwright::DownloadPhase::downloading(0, 0)},
                                                        {0.5, sonwright::DownloadPhase::compiling(bundleName)},
                                                        {1.0, sonwright::DownloadPhase::compiling("")}}));
    EXPECT_TRUE(log.contains("Found silero-vad locally, no download needed"));
}

}  // namespace

/*
 * Loads NeuTtsModels from a fake hub on a loopback server and checks what is downloaded, where it
 * lands and what is reused. The fixture fills a folder with tiny bundles, a tokenizer and speaker
 * files, serves it, and points the registry address and the cache folders at its own server and
 * temporary directory. The tests then count requests: a complete repository needs none, even when
 * a file in it is damaged, while a missing speaker file is fetched on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsModels.hpp"
#include "support/IdentityBundle.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;

constexpr const char* modelFiles[] = {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
                                      "NeuCodec-Decoder-fp16.mlmodelc"};
constexpr const char* speakerFiles[] = {"samples/emily.json", "samples/paul.json", "samples/sophie.json",
                                        "samples/steven.json"};

// Members are built in the order they are declared, and that order matters: hub_ needs server_,
// and environment_ needs the address of server_ and the path of cache_.
class NeuTtsModelsTest : public testing::Test {
protected:
    void SetUp() override {
        // The registry and the offline switch are shared by the whole process, so a setting from
        // an earlier test could otherwise send these requests elsewhere or stop them.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        for (const auto* name : modelFiles) testsupport::writeIdentityBundle(hubFiles_.path(), name);
        const nlohmann::json tokenizer = {{"model", {{"vocab", {{"a", 7}}}, {"merges", nlohmann::json::array()}}}};
        hubFiles_.writeFile("tokenizer.json", tokenizer.dump());
        for (const auto* name : speakerFiles) {
            // Each speaker file carries its own name as its text, so a test can tell that the
            // right contents came back.
            hubFiles_.writeFile(name, nlohmann::json{{"codes", {1, 2}}, {"text", name}}.dump());
        }
        hub_.serveDirectory(hubFiles_.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    NeuTtsModels load(const std::optional<fs::path>& directory = std::nullopt) {
        return NeuTtsModels::load(directory, [this](const DownloadProgress&) { ++progressReports_; });
    }
    fs::path defaultRoot() const { return cache_.path() / "sonwright"; }
    fs::path repoDir() const { return defaultRoot() / "Models" / "neutts-2e"; }
    std::vector<std::string> fileRequestsSince(std::size_t before) const {
        const auto all = hub_.fileRequests();
        // The start is capped at the list's size, so a count larger than the list gives an empty
        // result, not an iterator past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    testsupport::LoopbackHttpServer server_;
    FakeHub hub_{server_, "Marrowfield/neutts-2e-coreml"};
    testsupport::TemporaryDirectory hubFiles_;
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()},
                                                 {"XDG_CACHE_HOME", cache_.path().string()},
                                                 {"HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    std::atomic<int> progressReports_{0};
};

TEST_F(NeuTtsModelsTest, DownloadsOnceThenLoadsFromTheCacheWithoutRequests) {
    const auto cold = load();
    EXPECT_TRUE(log_.contains("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026", "NeuTtsModels"));
    EXPECT_GT(progressReports_.load(), 0);
    EXPECT_EQ(cold.repoDir, repoDir());
    // Each model has its own compute units: prefill may use all, decode the CPU and GPU, the codec
    // the CPU and Neural Engine.
    EXPECT_EQ(cold.prefill->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(cold.decode->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(cold.codec->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(cold.tokenizer->encode("a"), (std::vector<std::int64_t>{7}));
    for (const auto* name : speakerFiles) EXPECT_TRUE(fs::exists(repoDir() / name)) << name;

    // All requests to the server are counted, not just those for files, so a mere listing on the
    // second load would also fail the test.
    const auto requests = server_.requests().size();
    log_.clear();
    load();
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("NeuTTS-2E assets found in cache at " + repoDir().string()));
}

TEST_F(NeuTtsModelsTest, AMissingSpeakerFileIsFetchedAloneAfterTheHubDownload) {
    load();
    // The bundles and the tokenizer stay in place, so the file requests after this point must be
    // for this one speaker file.
    fs::remove(repoDir() / "samples/sophie.json");
    const auto before = hub_.fileRequests().size();
    const auto listings = hub_.listingRequests();
    load();
    EXPECT_GT(hub_.listingRequests(), listings) << "the hub download ran";
    EXPECT_THAT(fileRequestsSince(before), testing::ElementsAre("samples/sophie.json"));
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(repoDir() / "samples/sophie.json"))["text"],
              "samples/sophie.json");
}

TEST_F(NeuTtsModelsTest, DamagedFilesInACompleteRepositoryAreReportedWithoutRequests) {
    load();
    const auto requests = server_.requests().size();
    // The file still exists, so the repository counts as complete. The parse error must reach the
    // caller, with no new download to replace the file.
    std::ofstream(repoDir() / "tokenizer.json") << "{\"model\": ";
    EXPECT_THROW(load(), nlohmann::json::parse_error);

    fs::remove_all(repoDir() / modelFiles[1]);
    fs::create_directories(repoDir() / modelFiles[1]);
    EXPECT_ANY_THROW(load()) << "an empty decode bundle cannot load";
    EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(NeuTtsModelsTest, ACallersFolderIsTheRootOfTheRepository) {
    const testsupport::TemporaryDirectory mine;
    // The repository folder name is added below the caller's folder, and the default cache root
    // must not even be created.
    const auto models = load(mine.path());
    EXPECT_EQ(models.repoDir, mine.path() / "neutts-2e");
    for (const auto* name : speakerFiles) EXPECT_TRUE(fs::exists(mine.path() / "neutts-2e" / name)) << name;
    EXPECT_FALSE(fs::exists(defaultRoot()));
}

TEST_F(NeuTtsModelsTest, ARefusedSpeakerFileFailsAndKeepsTheOnesBeforeIt) {
    hub_.setInterceptor([](const FakeHub::Request& request) -> std::optional<FakeHub::Reply> {
        // Only this one file is refused; for the others nullopt leaves the answer to the fake hub.
        if (request.path().ends_with("samples/sophie.json")) return FakeHub::Reply::withStatus(404, "gone");
        return std::nullopt;
    });
    // A try block lets the message and the status code be checked on the same exception. FAIL
    // covers the case where load returns normally.
    try {
        load();
        FAIL() << "expected the fetch to fail";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading neutts samples/sophie.json");
        EXPECT_EQ(error.statusCode(), 404);
    }
    // Speaker files are fetched in the order emily, paul, sophie, steven. The failure at the third
    // keeps the first two on disk and the fourth is not fetched.
    EXPECT_TRUE(fs::exists(repoDir() / "samples/emily.json"));
    EXPECT_TRUE(fs::exists(repoDir() / "samples/paul.json"));
    EXPECT_FALSE(fs::exists(repoDir() / "samples/sophie.json"));
    EXPECT_FALSE(fs::exists(repoDir() / "samples/steven.json"));
}

}  // namespace
}  // namespace sonwright

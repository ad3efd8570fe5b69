/*
 * Runs the real bundle loader against a loopback hub that serves tiny model bundles, tables, a
 * voice and a tokenizer. A first load fills a temporary cache; the tests then delete or cut files
 * there, or change what the hub answers, and load again. The hub's request log shows what was
 * fetched, and the files left on disk show what the loader removed or kept. Environment variables
 * steer the loader to this hub and cache, so they must be in place before a load.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxModels.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "support/IdentityBundle.hpp"
#include "support/LogCapture.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;

constexpr const char* chatterboxModelFiles[] = {"T3-Prefill-T256-M1024-fp16.mlmodelc",
                                                "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
                                                "HiFT-T1000-fp16.mlmodelc"};
constexpr const char* tablesPath = "tables/tables.safetensors";
constexpr const char* voicePath = "tables/voice-default.safetensors";
constexpr const char* tokenizerPath = "tokenizer/grapheme_mtl_merged_expanded_v1.json";

// Tables and voice 4 wide, held to these sizes.
ChatterboxTables::Dimensions tinyBundleDimensions() {
    // These match the sizes written in SetUp: a table written with other row counts or another
    // width would not fit them. The three-token voice stays well within the 20 feature rows
    // allowed.
    return {.hiddenSize = 4, .textRows = 16, .speechRows = 8194, .textPosRows = 256, .speechPosRows = 1024,
            .maxPromptFeatRows = 20};
}

// Member order matters: the hub needs the server, and the environment reads the server's address
// and the cache path, so those are declared first. Destruction runs in reverse, which restores the
// environment before the cache folder and server go away.
class ChatterboxModelsTest : public testing::Test {
protected:
    void SetUp() override {
        // Registry and offline state are static, so they are reset both before and after a test to
        // keep one test's settings from reaching the next.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        for (const auto* name : chatterboxModelFiles) {
            testsupport::writeIdentityBundle(hubFiles_.path(), name);
        }
        hubFiles_.writeFile(tablesPath, testsupport::SafetensorsWriter().chatterboxTables(16, 8194, 256, 1024, 4).data());
        hubFiles_.writeFile(voicePath, testsupport::SafetensorsWriter().chatterboxVoice(4, 3).data());
        const nlohmann::json tokenizer = {{"model", {{"vocab", {{"[UNK]", 1}, {"a", 3}}}}},
                                          {"added_tokens", {{{"content", "[en]"}, {"id", 5}}}}};
        hubFiles_.writeFile(tokenizerPath, tokenizer.dump());
        // Done last, once the folder holds the complete bundle.
        hub_.serveDirectory(hubFiles_.path());
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // Without a directory the loader picks its default root, which the environment places inside
    // the temporary cache.
    ChatterboxModels load(const std::optional<fs::path>& directory = std::nullopt) {
        return ChatterboxModels::load(directory, [this](const DownloadProgress&) { ++progressReports_; },
                                      tinyBundleDimensions());
    }
    fs::path defaultRoot() const { return cache_.path() / "sonwright"; }
    fs::path repoDir() const { return defaultRoot() / "Models" / "chatterbox-multilingual"; }
    std::vector<std::string> fileRequestsSince(std::size_t before) const {
        const auto all = hub_.fileRequests();
        // Clamping to the list's size keeps the start iterator valid even if the mark lies beyond
        // the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }
    void truncateTables() const {
        // The file still exists but holds only 20 bytes, so a check for presence passes and the
        // failure comes when it is parsed.
        std::filesystem::resize_file(repoDir() / tablesPath, 20);
    }

    testsupport::LoopbackHttpServer server_;
    FakeHub hub_{server_, "Marrowfield/chatterbox-multilingual-coreml"};
    testsupport::TemporaryDirectory hubFiles_;
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()},
                                                 {"XDG_CACHE_HOME", cache_.path().string()},
                                                 {"HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
    std::atomic<int> progressReports_{0};
};

TEST_F(ChatterboxModelsTest, DownloadsOnceThenLoadsFromTheCache) {
    const auto cold = load();
    EXPECT_TRUE(log_.contains("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026", "ChatterboxModels"));
    EXPECT_GT(progressReports_.load(), 0);
    EXPECT_EQ(cold.repoDir, repoDir());
    for (const auto& model : {cold.prefill, cold.decode, cold.flow, cold.vocoder}) {
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    }
    EXPECT_EQ(cold.tables->textEmb.rows, 16);
    EXPECT_EQ(cold.voice->promptTokens.size(), 3U);
    // The language tag comes first (5), then the letter (3).
    EXPECT_EQ(cold.tokenizer->encode("a", "en"), (std::vector<std::int64_t>{5, 3}));

    // Counts all requests to the server, not just file downloads, so a warm load may not even ask
    // for a listing.
    const auto requests = server_.requests().size();
    log_.clear();
    const auto warm = load();
    EXPECT_EQ(server_.requests().size(), requests);
    const auto found = log_.messages();
    EXPECT_EQ(std::count(found.begin(), found.end(), "Chatterbox assets found in cache at " + repoDir().string()), 1);
    // The first result is still alive here, so its address cannot have been reused and a different
    // pointer proves a new object.
    EXPECT_NE(warm.prefill, cold.prefill) << "every load loads the models again";
}

TEST_F(ChatterboxModelsTest, AMissingVoiceIsFetchedAloneAfterTheHubDownload) {
    load();
    fs::remove(repoDir() / voicePath);
    const auto before = hub_.fileRequests().size();
    const auto listings = hub_.listingRequests();
    const auto models = load();
    EXPECT_GT(hub_.listingRequests(), listings) << "the hub download ran";
    // The files still in place are not requested again, although the listing is.
    EXPECT_THAT(fileRequestsSince(before), testing::ElementsAre(voicePath));
    EXPECT_EQ(models.voice->embedding.size(), 192U);
}

TEST_F(ChatterboxModelsTest, DamagedAuxiliaryFilesAreFetchedAgainOnce) {
    load();
    truncateTables();
    const auto before = hub_.fileRequests().size();
    const auto models = load();
    // Only the tables were cut, yet all three auxiliary files are fetched again, in this order;
    // the model bundles are left alone.
    EXPECT_THAT(fileRequestsSince(before), testing::ElementsAre(tablesPath, voicePath, tokenizerPath));
    EXPECT_TRUE(log_.contains("Aux assets failed to load (Chatterbox asset is malformed: "));
    EXPECT_TRUE(log_.contains("); re-fetching"));
    EXPECT_EQ(models.tables->speechEmb.rows, 8194);

    // A hub that keeps serving the damaged file: the second failure is thrown, no third try.
    truncateTables();
    hub_.setFile(tablesPath, "short");
    const auto again = hub_.fileRequests().size();
    EXPECT_THROW(load(), ChatterboxError);
    // One repair round makes three requests; a second round would make six.
    EXPECT_EQ(fileRequestsSince(again).size(), 3U);
}

TEST_F(ChatterboxModelsTest, OfflineNeverDeletesAndThrowsTheFirstError) {
    load();
    truncateTables();
    // Set only after the first load, which needs the hub to fill the cache.
    ModelHub::setOfflineMode(true);
    const auto before = server_.requests().size();
    // The caller gets the parse error itself, not the network error that a blocked fetch would
    // give.
    EXPECT_THAT([&] { load(); }, testsupport::ThrowsKind<ChatterboxError>(ChatterboxError::Kind::malformedAsset));
    EXPECT_TRUE(log_.contains("Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is malformed"));
    // Still the 20 damaged bytes: the file was neither removed nor replaced, as nothing could be
    // fetched in its place.
    EXPECT_EQ(fs::file_size(repoDir() / tablesPath), 20U);
    EXPECT_TRUE(fs::exists(repoDir() / voicePath));
    EXPECT_TRUE(fs::exists(repoDir() / tokenizerPath));
    EXPECT_EQ(server_.requests().size(), before);

    // Offline with nothing cached: the hub download refuses before any request.
    const testsupport::TemporaryDirectory empty;
    EXPECT_THAT([&] { load(empty.path()); },
                testsupport::ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
}

TEST_F(ChatterboxModelsTest, ARefusedRepairFetchNamesTheFile) {
    load();
    truncateTables();
    // Only the tables are refused; returning nullopt lets the hub answer other requests as usual.
    hub_.setInterceptor([](const FakeHub::Request& request) -> std::optional<FakeHub::Reply> {
        if (request.path().ends_with(tablesPath)) return FakeHub::Reply::withStatus(404, "gone");
        return std::nullopt;
    });
    try {
        load();
        FAIL() << "expected the fetch to fail";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading chatterbox tables/tables.safetensors");
        EXPECT_EQ(error.statusCode(), 404);
    }
    // The damaged copy was removed before the fetch, so after the failure no tables file remains.
    EXPECT_FALSE(fs::exists(repoDir() / tablesPath));
}

TEST_F(ChatterboxModelsTest, ACallersFolderLeavesTheDefaultRootAlone) {
    const testsupport::TemporaryDirectory mine;
    const auto models = load(mine.path());
    // The bundle folder sits directly under the caller's directory, without the Models level used
    // in the default root.
    EXPECT_EQ(models.repoDir, mine.path() / "chatterbox-multilingual");
    EXPECT_TRUE(fs::exists(mine.path() / "chatterbox-multilingual" / tablesPath));
    // Checks the whole root, so even an empty folder created there would fail.
    EXPECT_FALSE(fs::exists(defaultRoot()));
}

}  // namespace
}  // namespace sonwright

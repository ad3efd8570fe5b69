/*
 * Loads the Nano models from a fake hub on a loopback server into a temporary cache, and checks
 * what is fetched, kept, repaired or refused. The fixture fills the hub's directory and points the
 * registry and cache variables at the server and the cache. Tests then damage cached files or the
 * hub's replies, load again and compare the recorded requests. Only the last test goes through
 * ChatterboxNanoManager.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../download/DownloadTestSupport.hpp"
#include "../../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoManager.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoModels.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"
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

// The hub offers the files of both capacities at once, so the requests and the cache show which
// ones a load picked.
constexpr const char* nanoModelFiles[] = {
    "T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
    "FlowMean-N500-fp16.mlmodelc",             "FlowMean-N1000-fp16.mlmodelc",
    "HiFT-T1000-fp16.mlmodelc",                "HiFT-T2000-fp16.mlmodelc"};
// The order matters: the tests pick files by index, and a repair is expected to request them in
// just this sequence.
constexpr const char* nanoAuxFiles[] = {"tables/tables.safetensors", "tables/voice-default.safetensors",
                                        "tokenizer/vocab.json", "tokenizer/merges.txt", "tokenizer/added_tokens.json"};

// These sizes must agree with the tables and the voice that the fixture writes. A width of 4 keeps
// the files small, while 6563 speech rows give each id from 0 to 6562 a row.
ChatterboxTables::Dimensions tinyNanoDimensions() {
    return {.hiddenSize = 4, .textRows = 16, .speechRows = 6563, .maxPromptFeatRows = 1000};
}

// A voice whose prompt features have `featureRows` rows for `promptTokens` tokens.
std::string nanoVoice(std::int64_t promptTokens, std::int64_t featureRows) {
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(promptTokens), 7);
    // The I32 tensor is written as raw bytes, four to a token. Safetensors data is little-endian,
    // so the plain copy relies on a little-endian host.
    std::string tokenBytes(tokens.size() * 4, '\0');
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!tokens.empty()) std::memcpy(tokenBytes.data(), tokens.data(), tokenBytes.size());
    // Each value count has to match the product of its shape: 1 x 2 x 4 is 8, and 6 feature rows
    // of 80 make 480. The last 4 is the hidden size from tinyNanoDimensions.
    return testsupport::SafetensorsWriter()
        .floats("t3_cond_emb", {1, 2, 4}, std::vector<float>(8, 0.5F))
        .floats("prompt_feat", {1, featureRows, 80}, std::vector<float>(static_cast<std::size_t>(featureRows * 80), 0.25F))
        .tensor("prompt_token", "I32", {1, promptTokens}, tokenBytes)
        .floats("embedding", {1, 192}, std::vector<float>(192, 0.125F))
        .data();
}

class ChatterboxNanoModelsTest : public testing::Test {
protected:
    void SetUp() override {
        // The registry and the offline switch are static state shared by the whole process, so
        // they are put back before and after each test.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        for (const auto* name : nanoModelFiles) testsupport::writeIdentityBundle(hubFiles_.path(), name);
        hubFiles_.writeFile(nanoAuxFiles[0], testsupport::SafetensorsWriter().chatterboxTables(16, 6563, 0, 0, 4).data());
        // Three prompt tokens with six feature rows, two rows to a token.
        hubFiles_.writeFile(nanoAuxFiles[1], nanoVoice(3, 6));
        hubFiles_.writeFile(nanoAuxFiles[2], R"({"a": 1, "b": 2, "ab": 3})");
        hubFiles_.writeFile(nanoAuxFiles[3], "#version: 0.2\na b\n");
        hubFiles_.writeFile(nanoAuxFiles[4], R"({"<x>": 9})");
        hub_.serveDirectory(hubFiles_.path());
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // With no directory given, the load goes to the default cache, which the environment places
    // under cache_.
    ChatterboxNanoModels load(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) {
        return ChatterboxNanoModels::load(std::nullopt, capacity, {}, tinyNanoDimensions());
    }
    fs::path repoDir() const { return cache_.path() / "sonwright" / "Models" / "chatterbox-nano"; }
    // Returns the file requests made after the first `before` ones. The count is clamped to the
    // list's size so that the start cannot pass the end.
    std::vector<std::string> fileRequestsSince(std::size_t before) const {
        const auto all = hub_.fileRequests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    // Declaration order matters here: hub_ is built on server_, and environment_ reads the
    // server's address and the cache path. Being destroyed in reverse, the environment goes before
    // the server and directories it names.
    testsupport::LoopbackHttpServer server_;
    FakeHub hub_{server_, "Marrowfield/chatterbox-nano-coreml"};
    testsupport::TemporaryDirectory hubFiles_;
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()},
                                                 {"XDG_CACHE_HOME", cache_.path().string()},
                                                 {"HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(ChatterboxNanoModelsTest, LoadsTheCapacitysFilesAndFetchesMissingAuxiliaryFiles) {
    const auto standard = load();
    EXPECT_TRUE(log_.contains("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026", "ChatterboxNanoModels"));
    EXPECT_EQ(standard.capacity, ChatterboxNanoOutputCapacity::standard);
    // "a" and "b" merge to "ab", id 3, and "<x>" comes from the added tokens as 9, so all three
    // tokenizer files were used.
    EXPECT_EQ(standard.tokenizer->encode("ab<x>"), (std::vector<std::int64_t>{3, 9}));
    EXPECT_EQ(standard.flow->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(fs::exists(repoDir() / "FlowMean-N1000-fp16.mlmodelc"));

    fs::remove(repoDir() / "tokenizer/added_tokens.json");
    auto before = hub_.fileRequests().size();
    const auto listings = hub_.listingRequests();
    load();
    // One missing file sends the loader back to the hub's listing, but only that file is
    // downloaded.
    EXPECT_GT(hub_.listingRequests(), listings);
    EXPECT_THAT(fileRequestsSince(before), testing::ElementsAre("tokenizer/added_tokens.json"));

    // The standard models do not make an extended cache: the download brings the larger ones.
    before = hub_.fileRequests().size();
    // Cleared so that the message found next can only come from the extended load.
    log_.clear();
    const auto extended = load(ChatterboxNanoOutputCapacity::extended);
    EXPECT_TRUE(log_.contains("Downloading Chatterbox Nano CoreML assets"));
    const auto fetched = fileRequestsSince(before);
    // A compiled model is a directory, so its requests are matched by prefix.
    EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& path) { return path.starts_with("FlowMean-N1000-fp16.mlmodelc/"); }));
    EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const auto& path) { return path.starts_with("HiFT-T2000-fp16.mlmodelc/"); }));
    EXPECT_EQ(extended.capacity, ChatterboxNanoOutputCapacity::extended);

    log_.clear();
    const auto requests = server_.requests().size();
    load(ChatterboxNanoOutputCapacity::extended);
    // Compares all requests to the server, listings included: a complete cache needs no network at
    // all.
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.containsExactly("Chatterbox Nano assets found in cache at " + repoDir().string(), platform::LogType::info));
}

TEST_F(ChatterboxNanoModelsTest, RepairsAuxiliaryFilesOnceAndNeverOffline) {
    load();
    // The file still exists, so a check for presence alone passes and the damage shows only when
    // the file is read.
    fs::resize_file(repoDir() / nanoAuxFiles[0], 20);
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { load(); }, testsupport::ThrowsKind<ChatterboxError>(ChatterboxError::Kind::malformedAsset));
    EXPECT_TRUE(log_.contains("Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is malformed"));
    // Offline the damaged copy stays as it was; it is not deleted when no new one can be fetched.
    EXPECT_EQ(fs::file_size(repoDir() / nanoAuxFiles[0]), 20U);
    ModelHub::setOfflineMode(false);

    const auto before = hub_.fileRequests().size();
    const auto models = load();
    // One unreadable file brings all five auxiliary files again, and no model files.
    EXPECT_THAT(fileRequestsSince(before), testing::ElementsAreArray(nanoAuxFiles));
    EXPECT_TRUE(log_.contains("Aux assets failed to load (Chatterbox asset is malformed: "));
    EXPECT_EQ(models.tables->speechEmb.rows, 6563);
}

TEST_F(ChatterboxNanoModelsTest, ARefusedFetchKeepsWhatCameBeforeIt) {
    load();
    fs::resize_file(repoDir() / nanoAuxFiles[0], 20);
    // Set after the first load, so only the repair meets it. Returning nullopt lets the hub answer
    // as usual.
    hub_.setInterceptor([](const FakeHub::Request& request) -> std::optional<FakeHub::Reply> {
        if (request.path().ends_with("tokenizer/merges.txt")) return FakeHub::Reply::withStatus(404, "gone");
        return std::nullopt;
    });
    try {
        load();
        FAIL() << "expected the fetch to fail";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading chatterbox-nano tokenizer/merges.txt");
    }
    // The repair fetches in the order of nanoAuxFiles, so the three files before the refused one
    // are there again.
    for (const auto* kept : {nanoAuxFiles[0], nanoAuxFiles[1], nanoAuxFiles[2]}) EXPECT_TRUE(fs::exists(repoDir() / kept)) << kept;
    // The first load had cached this file, so its absence shows that the repair removes the old
    // copy before the new one arrives.
    EXPECT_FALSE(fs::exists(repoDir() / nanoAuxFiles[3]));
}

TEST_F(ChatterboxNanoModelsTest, AVoiceOfTheWrongSizeFailsAfterOneRepair) {
    // The file itself is readable, but 1001 rows exceed the limit of 1000 and are not two for each
    // of the 500 tokens. The hub serves the same voice again, so the repair cannot help and the
    // second failure must end the load.
    hub_.setFile(nanoAuxFiles[1], nanoVoice(500, 1001));
    const auto before = hub_.fileRequests().size();
    EXPECT_THAT([&] { load(); }, testsupport::ThrowsKind<ChatterboxError>(
                                     ChatterboxError::Kind::malformedAsset,
                                     testsupport::ErrorProperty(&ChatterboxError::message, "voice dimensions mismatch")));
    const auto fetched = fileRequestsSince(before);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), nanoAuxFiles[1]), 2) << "the first fetch and the one repair";
}

TEST_F(ChatterboxNanoModelsTest, AnExtendedManagerLoadsTheExtendedModels) {
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::extended,
                                  [](ChatterboxNanoOutputCapacity capacity, const DownloadProgressHandler& progress) {
                                      return ChatterboxNanoModels::load(std::nullopt, capacity, progress, tinyNanoDimensions());
                                  });
    manager.initialize();
    EXPECT_TRUE(log_.containsExactly("Chatterbox Nano models ready (extended capacity)", platform::LogType::info));
    EXPECT_TRUE(fs::is_directory(repoDir() / "FlowMean-N1000-fp16.mlmodelc"));
    EXPECT_TRUE(fs::is_directory(repoDir() / "HiFT-T2000-fp16.mlmodelc"));
    // An extended load takes the larger models instead of the standard ones, not on top of them.
    EXPECT_FALSE(fs::exists(repoDir() / "FlowMean-N500-fp16.mlmodelc"));
}

}  // namespace
}  // namespace sonwright

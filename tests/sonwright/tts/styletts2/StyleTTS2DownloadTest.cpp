// StyleTTS2's downloads from hub repositories served on the loopback interface: the default
// bundles as a set, one bucket at a time, the grapheme-to-phoneme files and the lexicon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Manager.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"
#include "support/TinyStyleTTS2Bundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = StyleTTS2Error::Kind;
using testing::StartsWith;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The three names that ensureG2PAssets has to place in a kokoro folder.
const std::vector<std::string> g2pFiles = {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};

// Shared ground for the download tests: a local server in place of the model registry and a
// temporary directory in place of the user's cache. Both are put in force through environment
// variables, so the code under test needs no special path.
class StyleTTS2DownloadTest : public ::testing::Test {
protected:
    // Registry overrides and offline mode are static state that outlives a single test, so each
    // test starts by resetting them. The members are already built at this point, which means the
    // environment variables are in place.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // The default root used when a caller passes no folder. It follows from XDG_CACHE_HOME, which
    // environment_ points at cache_.
    fs::path sharedRoot() const { return cache_.path() / "sonwright" / "Models"; }
    // Set as a hub interceptor, this answers with a 404. Tests use it both to provoke download
    // errors and to show that a call no longer needs the hub.
    static FakeHub::Reply failure(const FakeHub::Request&) { return FakeHub::Reply::withStatus(404, "gone"); }

    LoopbackHttpServer server_;
    testsupport::TemporaryDirectory cache_;
    // Has to be declared after server_ and cache_, because members are initialised in declaration
    // order and this one reads the server's address and the directory's path.
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_CACHE_HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

// Adds a hub that serves the tiny StyleTTS2 bundles under the repository's remote path.
class StyleTTS2ModelDownloadTest : public StyleTTS2DownloadTest {
protected:
    void SetUp() override {
        StyleTTS2DownloadTest::SetUp();
        testsupport::TemporaryDirectory source;
        // The hub holds the bundles under iteration_3/compiled, while the tests look for them
        // directly in the local styletts2 folder. The download therefore has to drop that prefix.
        testsupport::TinyStyleTTS2Bundles::writeAll(source.path() / "iteration_3" / "compiled");
        hub_.serveDirectory(source.path());
    }

    FakeHub hub_{server_, remotePath(Repo::styletts2)};
};

TEST_F(StyleTTS2ModelDownloadTest, TheDefaultSetIsFetchedWholeAndOnlyWhenABundleIsMissing) {
    testsupport::TemporaryDirectory mine;
    const auto repo = mine.path() / "styletts2";
    fs::create_directories(repo);
    testsupport::TinyStyleTTS2Bundles::writeDefaultModels(repo);
    // The argument is the parent folder, and the result is the styletts2 folder inside it. With
    // every default bundle on disk, the call must finish without a single request.
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(mine.path()), repo);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(log_.contains("StyleTTS2 default models found in cache at " + repo.string()));

    // Two bundles go missing, so the next call has to download and leave the set complete again.
    fs::remove_all(repo / "ref_encoder_fp16.mlmodelc");
    fs::remove_all(repo / "decoder_pre_fp16.mlmodelc");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(mine.path()), repo);
    EXPECT_TRUE(log_.contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…"));
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) EXPECT_TRUE(fs::exists(repo / name)) << name;
    EXPECT_FALSE(fs::exists(repo / "bert_fp16_t64.mlmodelc"));  // buckets wait for their first chunk

    // Without a folder the default root is used; a failing hub is reported as a download failure.
    hub_.setInterceptor(failure);
    // The default root holds no bundles yet, so this call has to turn to the hub, which now
    // answers 404.
    EXPECT_THAT([&] { StyleTTS2ResourceDownloader::ensureDefaultModels(); },
                ThrowsKind<StyleTTS2Error>(Kind::downloadFailed, WhatIs(StartsWith("StyleTTS2 download failed: "))));
    // The root folder is there even though the download into it failed.
    EXPECT_TRUE(fs::exists(sharedRoot()));
}

TEST_F(StyleTTS2ModelDownloadTest, ABucketIsFetchedIntoTheRepositoryWhenEitherFileIsMissing) {
    testsupport::TemporaryDirectory mine;
    const auto repo = mine.path() / "styletts2";
    // Bucket 128 starts with only one of its two files missing, which is enough to trigger a
    // fetch.
    testsupport::TinyStyleTTS2Bundles::writeBucket(repo, 128);
    fs::remove_all(repo / "fused_diffusion_sampler_fp16_t128.mlmodelc");

    StyleTTS2ResourceDownloader::ensureBucket(128, repo);
    // The number in the message counts the missing bundles, not the size of the bucket.
    EXPECT_TRUE(log_.contains("Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    EXPECT_TRUE(fs::exists(repo / "fused_diffusion_sampler_fp16_t128.mlmodelc"));
    const auto fetched = hub_.fileRequests();
    EXPECT_FALSE(fetched.empty());
    // Fetching one bucket must not pull in files of another, so each requested path has to lie in
    // a bundle for T=128.
    for (const auto& path : fetched) EXPECT_THAT(path, testing::HasSubstr("_t128.mlmodelc/")) << path;
    EXPECT_FALSE(fs::exists(repo / "bert_fp16_t64.mlmodelc"));
    // ensureBucket takes the repository folder itself, whereas ensureDefaultModels takes its
    // parent. Mixing up the two would show here as a nested styletts2 folder.
    EXPECT_FALSE(fs::exists(mine.path() / "styletts2" / "styletts2"));

    // With both files present, a repeated call must leave the request count as it was.
    const auto requests = server_.requests().size();
    StyleTTS2ResourceDownloader::ensureBucket(128, repo);
    EXPECT_EQ(server_.requests().size(), requests);

    const auto untouched = mine.path() / "elsewhere" / "styletts2";
    // The size must be a bucket exactly: 100 is refused although the larger bucket 128 exists. The
    // refusal comes before any work on disk or network, so neither the folder nor a request
    // appears.
    EXPECT_THAT([&] { StyleTTS2ResourceDownloader::ensureBucket(100, untouched); },
                ThrowsKind<StyleTTS2Error>(Kind::noBucketAvailable,
                                           WhatIs("No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).")));
    EXPECT_FALSE(fs::exists(mine.path() / "elsewhere"));
    EXPECT_EQ(server_.requests().size(), requests);

    hub_.setInterceptor(failure);
    // Bucket 64 was never fetched, so this call has to reach the failing hub. The message then
    // names the bucket that could not be had.
    EXPECT_THAT([&] { StyleTTS2ResourceDownloader::ensureBucket(64, repo); },
                ThrowsKind<StyleTTS2Error>(Kind::downloadFailed,
                                           WhatIs(StartsWith("StyleTTS2 download failed: bucket T=64 — "))));
    EXPECT_TRUE(fs::exists(repo / "bert_fp16_t128.mlmodelc"));  // nothing present is deleted
}

// Adds a hub for the kokoro repository, with the grapheme-to-phoneme files and a one-word lexicon
// side by side.
class StyleTTS2KokoroDownloadTest : public StyleTTS2DownloadTest {
protected:
    void SetUp() override {
        StyleTTS2DownloadTest::SetUp();
        testsupport::TemporaryDirectory source;
        testsupport::TinyG2PBundles::writeEnglishFolder(source.path());
        source.writeFile("us_lexicon_cache.json", R"({"lower": {"hi": ["h", "a"]}, "caseSensitive": {}})");
        hub_.serveDirectory(source.path());
    }

    FakeHub hub_{server_, remotePath(Repo::kokoro)};
};

TEST_F(StyleTTS2KokoroDownloadTest, TheG2PFilesReachTheCallersFolderAndTheSharedRoot) {
    testsupport::TemporaryDirectory mine;
    StyleTTS2ResourceDownloader::ensureG2PAssets(mine.path());
    EXPECT_TRUE(log_.contains("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…"));
    // One call fills two places, the caller's folder and the default root.
    for (const auto& name : g2pFiles) {
        EXPECT_TRUE(fs::exists(mine.path() / "kokoro" / name)) << name;
        EXPECT_TRUE(fs::exists(sharedRoot() / "kokoro" / name)) << name;
    }

    const auto requests = server_.requests().size();
    // With both places filled, neither the call with a folder nor the one without may ask the hub
    // again.
    StyleTTS2ResourceDownloader::ensureG2PAssets(mine.path());
    StyleTTS2ResourceDownloader::ensureG2PAssets();
    EXPECT_EQ(server_.requests().size(), requests);

    // Only the caller's copy is removed. The copy in the default root is still there but does not
    // stand in for it, so the call goes to the hub and fails.
    fs::remove_all(mine.path() / "kokoro");
    hub_.setInterceptor(failure);
    EXPECT_THAT([&] { StyleTTS2ResourceDownloader::ensureG2PAssets(mine.path()); },
                ThrowsKind<StyleTTS2Error>(Kind::downloadFailed,
                                           WhatIs(StartsWith("StyleTTS2 download failed: kokoro G2P assets: "))));
}

TEST_F(StyleTTS2KokoroDownloadTest, TheLexiconIsFetchedOnceIntoTheDefaultRoot) {
    const auto folder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_EQ(folder, sharedRoot() / "kokoro");
    EXPECT_TRUE(fs::exists(folder / "us_lexicon_cache.json"));
    // The hub also serves the neural bundles, and the exact match shows that only the lexicon is
    // requested.
    EXPECT_THAT(hub_.fileRequests(), testing::ElementsAre("us_lexicon_cache.json"));
    EXPECT_TRUE(log_.contains("Cached us_lexicon_cache.json at " + (folder / "us_lexicon_cache.json").string()));

    // With the hub failing from here on, the second call can succeed only from the file already on
    // disk.
    hub_.setInterceptor(failure);
    const auto requests = server_.requests().size();
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), folder);
    EXPECT_EQ(server_.requests().size(), requests);

    fs::remove(folder / "us_lexicon_cache.json");
    EXPECT_THAT([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); },
                ThrowsKind<StyleTTS2Error>(Kind::downloadFailed,
                                           WhatIs(StartsWith("StyleTTS2 download failed: us_lexicon_cache.json: "))));
    // A failed download must not leave a partial lexicon behind, since a later call could take it
    // for a finished one.
    EXPECT_FALSE(fs::exists(folder / "us_lexicon_cache.json"));
}

TEST_F(StyleTTS2ModelDownloadTest, AManagerIsCreatedFromTheHub) {
    // The grapheme-to-phoneme files and the lexicon are already in the default root.
    testsupport::TinyG2PBundles::writeEnglishFolder(sharedRoot() / "kokoro");
    // The path is relative to cache_ and lands in the same kokoro folder as the files written
    // above. This fixture's hub serves only the StyleTTS2 repository, so these files must be in
    // place beforehand.
    cache_.writeFile("sonwright/Models/kokoro/us_lexicon_cache.json", R"({"lower": {"hi": ["h", "a"]}, "caseSensitive": {}})");
    // nullopt selects the default root, where the model bundles are still missing and have to come
    // from the hub.
    const auto manager = StyleTTS2Manager::downloadAndCreate(std::nullopt, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(sharedRoot() / "styletts2" / "decoder_upsample_fp16.mlmodelc"));
}

}  // namespace
}  // namespace sonwright

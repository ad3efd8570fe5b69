// Cadenzo's repository fetched from a hub repository served on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoManager.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCadenzoBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = CadenzoError::Kind;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Serves a tiny nano repository from a local hub. The cache folder is redirected too, so a test
// can tell a download into the caller's folder from one into the default place. `server_` and
// `cache_` must come before `environment_`, which reads both.
class CadenzoDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        testsupport::TemporaryDirectory source;
        // The files go under `nano` because the repository keeps the variant as a subfolder, and
        // the same subfolder appears in the downloaded path.
        testsupport::TinyCadenzoBundles::writeRepository(source.path() / "nano", 128);
        hub_.serveDirectory(source.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::cadenzoNano)};
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_CACHE_HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(CadenzoDownloadTest, TheRepositoryIsFetchedWhenIncompleteAndBucketsLoadOnFirstNeed) {
    testsupport::TemporaryDirectory mine;
    CadenzoModelStore store(CadenzoVariant::nano, mine.path(), coreml::MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    const auto folder = mine.path() / "cadenzo-v2-coreml" / "nano";  // the caller's folder as the root
    EXPECT_TRUE(log_.contains("Downloading Cadenzo nano CoreML models from HuggingFace…"));
    EXPECT_TRUE(fs::exists(folder / "synthesizer_f2048.mlmodelc"));
    // With a folder given by the caller, nothing may be written to the default cache.
    EXPECT_FALSE(fs::exists(cache_.path() / "sonwright"));

    // A bundle gone after the start fails only the first chunk that needs it.
    fs::remove_all(folder / "synthesizer_f384.mlmodelc");
    // The second value is the size of the chosen bucket: a request for 200 is served by the 256
    // bundle, which is still on disk. A request for 300 needs the 384 bundle, and its absence
    // shows only now, although `loadIfNeeded` has already succeeded.
    EXPECT_EQ(store.synthesizer(200).second, 256);
    EXPECT_THAT([&] { store.synthesizer(300); },
                ThrowsKind<CadenzoError>(Kind::modelFileNotFound,
                                         WhatIs("Cadenzo model file not found: synthesizer_f384.mlmodelc")));

    // Once complete, the repository costs no request.
    testsupport::TinyCadenzoBundles::writeSynthesizer(folder, 128, 384);
    // The 384 bundle has just been written back, so the folder is complete again and the count
    // must not move.
    const auto requests = server_.requests().size();
    EXPECT_EQ(CadenzoResourceDownloader::ensureModels(CadenzoVariant::nano, mine.path()), folder);
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("Cadenzo nano models found in cache at " + folder.string()));

    // A hub that lacks a bundle is a failed download, not a half repository taken as whole.
    const auto lacking = hub_.resolvePrefix() + "nano/synthesizer_f384.mlmodelc/";
    // Returning nothing lets the hub answer as usual; only paths under the 384 bundle get a 404.
    // The prefix is captured by value, since `hub_` outlives this test's locals.
    hub_.setInterceptor([lacking](const FakeHub::Request& request) -> std::optional<FakeHub::Reply> {
        if (!request.path().starts_with(lacking)) return std::nullopt;
        return FakeHub::Reply::withStatus(404, "gone");
    });
    // No folder is passed this time, so the download goes to the default cache, which is still
    // empty. Using `mine` again would find a complete repository and never reach the 404.
    EXPECT_THAT([&] { CadenzoResourceDownloader::ensureModels(CadenzoVariant::nano); },
                ThrowsKind<CadenzoError>(Kind::downloadFailed,
                                         WhatIs(testing::AllOf(testing::StartsWith("Cadenzo model download failed: "),
                                                               testing::HasSubstr("synthesizer_f384")))));
}

// Without a folder of the caller's, the models land under XDG_CACHE_HOME. Producing audio at the
// end shows that the fetched bundles load and run, not merely that they exist.
TEST_F(CadenzoDownloadTest, AManagerIsCreatedFromTheHub) {
    ModelHub::setOfflineMode(false);
    const auto manager = CadenzoManager::downloadAndCreate(CadenzoVariant::nano, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(cache_.path() / "sonwright" / "Models" / "cadenzo-v2-coreml" / "nano" / "encoder.mlmodelc"));
    EXPECT_FALSE(manager->synthesizeIPA("ab", 1).empty());
}

}  // namespace
}  // namespace sonwright

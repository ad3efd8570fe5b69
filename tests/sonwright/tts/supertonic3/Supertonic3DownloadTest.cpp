// Supertonic-3's repository and voice styles fetched from a hub repository served on the
// loopback interface: the cache test per estimator variant, voice files alone, the caller's
// folder against the shared cache root, and a manager created from the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Manager.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ResourceDownloader.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySupertonic3Bundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;
using testing::ElementsAre;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::TinySupertonic3Bundles;
using testsupport::WhatIs;

// Goes by existence alone, so a bundle folder counts as present whatever it holds. The list of
// names comes from the production code's own table for the variant.
bool allPresent(const fs::path& folder, const std::string& variant) {
    const auto names = ModelNames::Supertonic3::requiredFiles(variant);
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return fs::exists(folder / name); });
}

class Supertonic3DownloadTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so REGISTRY_URL and XDG_CACHE_HOME are already set
    // when the registry is reset here.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // This folder is local to SetUp while the tests fetch after it has returned, so the hub
        // must have taken in the files by the end of serveDirectory.
        testsupport::TemporaryDirectory source;
        // The repository offers the int8 estimator beside one int4 file per bucket, which lets a
        // test see that asking for one variant leaves the other's files on the hub.
        std::vector<std::string> estimators = {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"};
        for (const int bucket : ModelNames::Supertonic3::aneBuckets) {
            estimators.push_back(ModelNames::Supertonic3::vectorEstimatorFile("int4", bucket));
        }
        TinySupertonic3Bundles::writeRepository(source.path(), estimators, 64);
        // The first number becomes the style's duration values: 0.2 is read back as
        // dpValues.front() for M1, and 0.3 is the length in seconds of speech made with F2.
        source.writeFile("voice_styles/M1.json", TinySupertonic3Bundles::styleJson(0.2, 0.0));
        source.writeFile("voice_styles/F2.json", TinySupertonic3Bundles::styleJson(0.3, 0.0));
        hub_.serveDirectory(source.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // Lies under the folder that XDG_CACHE_HOME names. Nothing in the fixture creates it, so its
    // absence shows that a call never touched the shared cache.
    fs::path sharedRoot() const { return cache_.path() / "sonwright"; }
    fs::path sharedRepository() const { return sharedRoot() / "Models" / "supertonic-3"; }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::supertonic3)};
    testsupport::TemporaryDirectory cache_;
    // Reads the server's address and the cache path, so it has to be declared after server_ and
    // cache_. Members are destroyed in reverse order, so it also goes before them.
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_CACHE_HOME", cache_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(Supertonic3DownloadTest, ACompleteCacheNeedsNoRequestAndANewVariantIsFetched) {
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(std::nullopt, "ane-int4"), sharedRepository());
    EXPECT_TRUE(log_.contains("Downloading Supertonic-3 CoreML assets from HuggingFace…"));
    EXPECT_TRUE(allPresent(sharedRepository(), "ane-int4"));
    EXPECT_FALSE(fs::exists(sharedRepository() / "VectorEstimatorVariants" / "VectorEstimator_int8.mlmodelc"));

    // The second call must leave this count unchanged, which also lets the later int8 call be
    // compared with the same number.
    const auto requests = server_.requests().size();
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(std::nullopt, "ane-int4"), sharedRepository());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("Supertonic-3 assets found in cache at " + sharedRepository().string()));

    // Switching to the dynamic int8 estimator lacks only its file: the hub is asked again.
    Supertonic3ResourceDownloader::ensureModels(std::nullopt, "dyn-int8");
    EXPECT_GT(server_.requests().size(), requests);
    EXPECT_TRUE(allPresent(sharedRepository(), "dyn-int8"));
    const auto fetched = hub_.fileRequests();
    // Both variants need the vocoder. One request over both downloads shows that the second one
    // skipped files already on disk.
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "Vocoder.mlmodelc/model.mil"), 1);  // not fetched twice
}

TEST_F(Supertonic3DownloadTest, VoicesAreFetchedOneFileAtATimeIntoTheCallersFolder) {
    testsupport::TemporaryDirectory mine;
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, mine.path());
    EXPECT_EQ(style.name, "M1");
    EXPECT_EQ(style.dpValues.front(), 0.2F);
    // The match is on the whole list, so fetching a model file or another voice along with M1
    // would fail here.
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("voice_styles/M1.json"));
    EXPECT_TRUE(fs::exists(mine.path() / "supertonic-3" / "voice_styles" / "M1.json"));
    EXPECT_FALSE(fs::exists(mine.path() / "supertonic-3" / "voice_styles" / "F2.json"));
    EXPECT_TRUE(log_.contains("Downloading Supertonic-3 voice M1 from HuggingFace…"));

    // Cached: no request at all, even with the hub gone.
    const auto before = server_.requests().size();
    // With each request answered by 500, a call that still went to the hub would throw. The
    // unchanged request count below confirms that none was sent.
    hub_.setInterceptor([](const FakeHub::Request&) { return FakeHub::Reply::withStatus(500, "down"); });
    EXPECT_EQ(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m1, mine.path()),
              mine.path() / "supertonic-3" / "voice_styles" / "M1.json");
    EXPECT_TRUE(log_.contains("Supertonic-3 voice M1 found in cache"));
    EXPECT_EQ(server_.requests().size(), before);
    EXPECT_FALSE(fs::exists(sharedRoot()));  // the caller's folder leaves the shared root alone

    // A voice the repository does not have, and a hub that fails.
    hub_.setInterceptor({});
    EXPECT_THAT([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f5, mine.path()); },
                ThrowsKind<Supertonic3Error>(Kind::downloadFailed,
                                             WhatIs("Supertonic3 download failed: voice F5 missing after download")));
    hub_.setInterceptor([](const FakeHub::Request&) { return FakeHub::Reply::withStatus(404, "gone"); });
    // F2 is in the repository but not yet in this folder, so a request is needed and the 404
    // reaches the caller. M1 would be answered from the cache.
    EXPECT_THAT([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2, mine.path()); },
                ThrowsKind<Supertonic3Error>(Kind::downloadFailed, WhatIs(testing::StartsWith("Supertonic3 download failed: voice F2: "))));
    // The folder holds one voice and no models, so the model check must ask the hub too and meets
    // the same 404.
    EXPECT_THAT([&] { Supertonic3ResourceDownloader::ensureModels(mine.path(), "dyn-int8"); },
                ThrowsKind<Supertonic3Error>(Kind::downloadFailed));
    EXPECT_FALSE(fs::exists(sharedRoot()));
}

TEST_F(Supertonic3DownloadTest, AManagerIsCreatedFromTheHub) {
    // No folder is given, so the models go to the shared cache, and the voice loaded below without
    // a folder joins them there.
    const auto manager = Supertonic3Manager::downloadAndCreate(std::nullopt, coreml::MLComputeUnits::cpuOnly,
                                                               Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    EXPECT_TRUE(manager->isAvailable());
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f2);
    // The text is short enough for one chunk and the speed is 1.0, so the duration is F2's 0.3 s
    // with no division and no silence added.
    const auto spoken = manager->synthesize("Hej då.", "sv", style, 2, 1.0F);
    EXPECT_NEAR(spoken.duration, 0.3F, 1e-6);
    EXPECT_TRUE(log_.contains("Supertonic-3 ready (compute units: cpuOnly)"));
    EXPECT_TRUE(fs::exists(sharedRepository() / "voice_styles" / "F2.json"));
}

}  // namespace
}  // namespace sonwright

// LS-EEND bundles found in the model cache or fetched from a hub repository served on the
// loopback interface: tiny bundles in the real format, laid out as the published repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/diarizer/lseend/LSEENDDiarizer.hpp"
#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Variant = ModelNames::LSEEND::Variant;
using StepSize = ModelNames::LSEEND::StepSize;
using testsupport::ThrowsKind;
using testsupport::TinyLSEENDBundles;
using testsupport::WhatIs;

// Each test gets its own loopback server, hub, data folder and environment. Offline mode and the
// registry are reached through static calls instead, so they outlive a test and are put back on
// both sides of it.
class LSEENDModelHubTest : public testing::Test {
protected:
    // GoogleTest constructs the members before it calls SetUp, so the registry is reset with
    // REGISTRY_URL already pointing at the loopback server.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
    }
    // Runs while server_ and environment_ still exist. A test that turned offline mode on would
    // otherwise pass it to the next test in the process.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    // Publishes the DIHARD III bundle at 100 ms, with `configJson` as its "config" entry.
    void publish(std::optional<std::string> configJson = std::nullopt) {
        // This folder goes out of scope when publish returns, while the fetches come later, so
        // what the hub serves must not depend on it lasting beyond this call.
        testsupport::TemporaryDirectory source;
        // The folders below the source are the path inside the repository, the same
        // optimized/dih3/100ms that the loader asks for and logs.
        TinyLSEENDBundles::write(source.path() / "optimized" / "dih3" / "100ms", "ls_eend_dih3_100ms",
                                 TinyLSEENDBundles::metadata(), TinyLSEENDBundles::Probs::voices, std::move(configJson));
        hub_.serveDirectory(source.path());
    }

    // The cache path is the local repository folder, ls-eend/dih3, followed by the path inside the
    // repository, which is why dih3 appears twice.
    static fs::path bundleIn(const fs::path& models) {
        return models / "ls-eend" / "dih3" / "optimized" / "dih3" / "100ms" / "ls_eend_dih3_100ms.mlmodelc";
    }

    // Declaration order matters from here on: hub_ is built on server_, and environment_ reads the
    // server's URL and the data folder's path. Destruction runs in reverse, so the variables go
    // before what they point to.
    testsupport::LoopbackHttpServer server_;
    testsupport::FakeHub hub_{server_, remotePath(Repo::lseendDihard3)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

// With no folder given, the cache lands in Sonwright/Models below XDG_DATA_HOME, which the fixture
// redirects into data_.
TEST_F(LSEENDModelHubTest, AMissingBundleIsFetchedOnceIntoTheDefaultFolder) {
    publish();
    std::vector<double> progress;
    const auto model = LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, std::nullopt,
                                                        coreml::MLComputeUnits::cpuOnly,
                                                        [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    const auto bundle = bundleIn(data_.path() / "Sonwright" / "Models");
    EXPECT_TRUE(fs::exists(bundle / "model.mil"));
    EXPECT_EQ(model->metadata(), TinyLSEENDBundles::metadata());
    EXPECT_TRUE(log_.contains("Models not found in cache at " + bundle.string() +
                                  "; downloading optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc…",
                              "LS-EEND Model"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    // Cached: no request and no log line.
    const auto requests = server_.requests().size();
    // The first load has already logged its download, so without this the check for an absent line
    // would fail on the old entry.
    log_.clear();
    // No folder is passed here either, so the diarizer has to find the bundle in the same default
    // place, and it is ready without a call to initialize.
    LSEENDDiarizer diarizer(Variant::dihard3, StepSize::step100ms);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_FALSE(log_.contains("Models not found", "LS-EEND Model"));
}

TEST_F(LSEENDModelHubTest, ACachedBundleLoadsWithoutTheHub) {
    const auto models = data_.path() / "models";
    const auto bundle = bundleIn(models);
    // Writes straight into the cache layout. The helper takes the parent folder and the bare name,
    // hence parent_path. Nothing is published to the hub.
    TinyLSEENDBundles::write(bundle.parent_path(), "ls_eend_dih3_100ms", TinyLSEENDBundles::metadata(),
                             TinyLSEENDBundles::Probs::centreFrames);
    ModelHub::setOfflineMode(true);
    LSEENDDiarizer diarizer;
    diarizer.initialize(Variant::dihard3, StepSize::step100ms, models);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LSEENDModelHubTest, ABundleLeftEmptyOrHalfFetchedIsFetchedAgain) {
    publish();
    const auto models = data_.path() / "models";
    const auto bundle = bundleIn(models);
    // A folder that exists but holds nothing must not count as a cached model.
    fs::create_directories(bundle);
    EXPECT_EQ(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models)->metadata(),
              TinyLSEENDBundles::metadata());

    // An interrupted transfer: a partial file beside the others.
    fs::rename(bundle / "model.mil", bundle / "model.mil.partial");
    EXPECT_EQ(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models)->metadata(),
              TinyLSEENDBundles::metadata());
    EXPECT_TRUE(fs::exists(bundle / "model.mil"));
}

TEST_F(LSEENDModelHubTest, ADownloadThatLeavesNoBundleSaysWhereItLooked) {
    // The four trainings share one repository, whose AMI folder lists nothing.
    ASSERT_EQ(remotePath(Repo::lseendAmi), remotePath(Repo::lseendDihard3));
    publish();
    // An empty JSON array is a valid listing, so the transfer succeeds with no files and the fault
    // only shows when the bundle is looked for afterwards.
    hub_.setListing("optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc", "[]");
    const auto models = data_.path() / "models";
    const auto expected = models / "ls-eend" / "ami" / "optimized" / "ami" / "200ms" / "ls_eend_ami_200ms.mlmodelc";
    // The message gives the full local path, but its repository path starts at the step folder,
    // without optimized/ami.
    EXPECT_THAT([&] { LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step200ms, models); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed,
                                        WhatIs(testing::Eq("HF download completed but mlmodelc missing at " +
                                                           expected.string() +
                                                           ". Expected HF path: 200ms/ls_eend_ami_200ms.mlmodelc"))));
}

TEST_F(LSEENDModelHubTest, AHostileConfigurationFailsNamingTheFieldAndKeepsTheCache) {
    auto config = nlohmann::json::parse(TinyLSEENDBundles::configText(TinyLSEENDBundles::metadata(), true));
    config["n_heads"] = 0;
    // Encoded twice on purpose, because the entry is a JSON string that itself holds JSON:
    // {"n_heads":0} is stored as "{\"n_heads\":0}".
    publish(nlohmann::json(config.dump()).dump());
    const auto models = data_.path() / "models";
    // The key is written as n_heads, but the error uses the field's camel-case name.
    EXPECT_THAT([&] { LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed, WhatIs(testing::HasSubstr("nHeads is 0"))));
    EXPECT_TRUE(fs::exists(bundleIn(models) / "model.mil")) << "the download stays where it is";

    // With the hub out of reach, the kept bundle must still be refused with the same kind of
    // error; only the kind is compared here.
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed));
}

}  // namespace
}  // namespace sonwright

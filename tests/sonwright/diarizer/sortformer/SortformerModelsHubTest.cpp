// The streaming and offline Sortformer models fetched from a hub repository served on the
// loopback interface into a temporary data folder: tiny bundles in the real format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/diarizer/sortformer/SortformerModels.hpp"
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerModels.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySortformerModels.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::TinySortformerModels;

// Serves the bundles and points the default data folder at a temporary one. Declaration order
// matters: hub_ and environment_ use server_, and environment_ also uses data_, so those come
// first. At the end the environment is restored before the folder and the server go.
class SortformerModelsHubTest : public testing::Test {
protected:
    void SetUp() override {
        // These settings are static, so a value left by an earlier test would carry over. The
        // members already exist at this point, so REGISTRY_URL is set.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // A local folder is enough, because the hub receives file contents and not paths into it.
        testsupport::TemporaryDirectory source;
        TinySortformerModels::writeStreamingBundle(source.path() / "v3" / "fp16", "Sortformer_v2.1");
        TinySortformerModels::writeOfflineBundle(source.path() / "v3" / "palettized", "SortformerOffline_v2.1");
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                // Keys are relative paths with forward slashes on every platform, beginning for
                // example with v3/fp16/Sortformer_v2.1.mlmodelc.
                hub_.setFile(fs::relative(entry.path(), source.path()).generic_string(),
                             testsupport::readFile(entry.path()));
            }
        }
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    fs::path defaultModels() const { return data_.path() / "Sonwright" / "Models"; }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::sortformer), std::string(revision(Repo::sortformer))};
    testsupport::TemporaryDirectory data_;
    // REGISTRY_URL sends the downloads to the loopback server, and XDG_DATA_HOME decides where the
    // default models folder lies.
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(SortformerModelsHubTest, LoadsTheConfiguredBundleIntoTheDefaultModelsFolder) {
    // With nullopt the bundle goes to the default folder, and its path in the repository, v3/fp16,
    // is kept below that.
    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), std::nullopt,
                                                              MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(defaultModels() / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc"));
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    ASSERT_TRUE(models.embeddedConfig());
    EXPECT_TRUE(log_.contains("Downloading Sortformer models from HuggingFace from bundle: "
                              "v3/fp16/Sortformer_v2.1.mlmodelc..."));

    const auto offline = OfflineSortformerModels::loadFromHuggingFace(
        OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::palettized, 100), std::nullopt,
        MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(defaultModels() / "sortformer" / "v3" / "palettized" / "SortformerOffline_v2.1.mlmodelc"));
    const std::vector<float> mel(10 * 128, 0.0f);
    // The output keeps its full 384 rows for four speakers, although only 10 mel frames went in.
    EXPECT_EQ(offline.runOffline(mel, 10).size(), 384u * 4u);
}

TEST_F(SortformerModelsHubTest, AConfigurationWithoutAVariantFailsBeforeAnyRequest) {
    auto handMade = SortformerConfig::defaultConfig();
    // Without a variant the configuration names no bundle, so there is nothing that could be
    // requested.
    handMade.modelVariant.reset();
    EXPECT_THAT([&] { SortformerModels::loadFromHuggingFace(handMade, data_.path()); },
                testsupport::ThrowsKind<SortformerError>(
                    SortformerError::Kind::modelLoadFailed,
                    testsupport::WhatIs("Failed to load Sortformer model: Unsupported Sortformer configuration")));
    // The failure has to come before the network and before the download message, so the log does
    // not announce a download that never starts.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(log_.contains("Downloading Sortformer models"));
}

}  // namespace
}  // namespace sonwright

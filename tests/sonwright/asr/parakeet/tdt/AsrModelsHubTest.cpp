// The hub road of the Parakeet TDT editions against a repository served on the loopback
// interface: tiny bundles in the real format, downloaded into a temporary cache and run.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../download/DownloadTestSupport.hpp"
#include "../../../download/FakeHub.hpp"
#include "sonwright/asr/parakeet/ParakeetLanguageModels.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AsrModelsHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // The models are pinned to a revision of their own; the vocabulary must come from it too.
        ModelRegistry::setRevisionOverrides({{remotePath(Repo::parakeetV3), "r42"}});
        testsupport::TemporaryDirectory source;
        testsupport::TinyTdtBundles::write(source.path());
        for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
            if (entry.is_regular_file()) {
                hub_.setFile(fs::relative(entry.path(), source.path()).generic_string(), contentsOf(entry.path()));
            }
        }
        hub_.setFile("parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    fs::path cache() const { return cache_.path() / "models"; }
    fs::path repositoryFolder() const { return cache() / folderName(Repo::parakeetV3); }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::parakeetV3), "r42"};
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", server_.baseURL()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;  // retries of failed transfers do not wait
};

TEST_F(AsrModelsHubTest, DownloadsATinyEditionIntoTheCacheAndTranscribesWithIt) {
    const AsrModels models = AsrModels::downloadAndLoad(repositoryFolder(), std::nullopt, AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::modelsExist(repositoryFolder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.vocabulary->size(), 8192U);
    const auto requests = hub_.fileRequests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "parakeet_vocab.json"), requests.end())
        << "the vocabulary comes from the models' revision";
    EXPECT_TRUE(log_.contains("Successfully loaded all ASR models with optimized compute units"));

    AsrManager manager(ASRConfig::defaultConfig(), models);
    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(testsupport::TinyTdtCodec::speak({100, 7, 40}, 32000), state).text, "w100s7 w40");

    // A second download finds everything in place and asks the hub nothing.
    const auto before = server_.requests().size();
    EXPECT_EQ(AsrModels::download(repositoryFolder(), false, AsrModelVersion::v3), repositoryFolder());
    EXPECT_EQ(server_.requests().size(), before);
    EXPECT_TRUE(log_.contains("ASR models already present at: " + repositoryFolder().string()));
}

TEST_F(AsrModelsHubTest, ForcedDownloadDeletesOnlyTheEditionsRepositoryFolder) {
    // The caller names a folder of its own: the files land beside it, and a forced download
    // must not delete what the caller keeps there.
    const fs::path own = cache() / "my-notes";
    fs::create_directories(own);
    std::ofstream(own / "keep.txt") << "mine";
    EXPECT_EQ(AsrModels::download(own, false, AsrModelVersion::v3), own);
    std::ofstream(repositoryFolder() / "stale.bin") << "old";

    EXPECT_EQ(AsrModels::download(own, true, AsrModelVersion::v3), own);
    EXPECT_TRUE(fs::exists(own / "keep.txt"));
    EXPECT_FALSE(fs::exists(repositoryFolder() / "stale.bin"));
    EXPECT_TRUE(AsrModels::modelsExist(own, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    const AsrModels models = AsrModels::load(own);
    EXPECT_TRUE(models.joint);
}

TEST_F(AsrModelsHubTest, AMissingVocabularyIsFetchedFromTheModelsRevision) {
    AsrModels::download(repositoryFolder(), false, AsrModelVersion::v3);
    fs::remove(repositoryFolder() / "parakeet_vocab.json");
    hub_.setFile("parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8200));
    EXPECT_EQ(AsrModels::download(repositoryFolder(), false, AsrModelVersion::v3), repositoryFolder());
    EXPECT_TRUE(log_.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_TRUE(log_.contains("Downloaded vocabulary parakeet_vocab.json ("));
    // The fake hub answers only at revision r42: a fetch from "main" would have failed.
    const auto requests = hub_.fileRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "parakeet_vocab.json"), 2);
    EXPECT_EQ(AsrModels::load(repositoryFolder()).vocabulary->size(), 8200U);
}

// A language set laid out like the tiny edition, served from the same repository.
struct TinyLanguage {
    static constexpr std::int64_t blankId = 8192;
    static constexpr Repo repo = Repo::parakeetV3;
    static constexpr std::string_view displayName = "Tiny";
    static constexpr std::string_view loggerCategory = "TinyLanguageModels";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
    static constexpr std::optional<std::string_view> jointFile = "JointDecisionv3.mlmodelc";
    static constexpr bool supportsInt8Encoder = false;
    static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};

TEST_F(AsrModelsHubTest, LanguageModelSetsDownloadAndLoadThroughTheHub) {
    using Tiny = ParakeetLanguageModels<TinyLanguage>;
    const auto models = Tiny::downloadAndLoad(repositoryFolder());
    EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
    EXPECT_EQ(models.vocabulary.size(), 8192U);
    EXPECT_EQ(models.blankId, 8192);
    EXPECT_TRUE(log_.contains("Loaded preprocessor, encoder (default), decoder, and joint"));
    EXPECT_TRUE(Tiny::modelsExist(repositoryFolder()));

    // A forced download into a folder of the caller's keeps the caller's files.
    const fs::path own = cache() / "elsewhere";
    fs::create_directories(own);
    std::ofstream(own / "keep.txt") << "mine";
    EXPECT_EQ(Tiny::download(own, true, false, true), own);
    EXPECT_TRUE(fs::exists(own / "keep.txt"));
    EXPECT_TRUE(fs::exists(repositoryFolder() / "Decoder.mlmodelc"));
}

}  // namespace
}  // namespace sonwright

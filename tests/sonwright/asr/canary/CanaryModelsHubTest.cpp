// The Canary model set fetched from a hub repository served on the loopback interface: the
// tiny models of every precision, downloaded into a temporary data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/asr/canary/CanaryConfig.hpp"
#include "sonwright/asr/canary/CanaryKeywordBooster.hpp"
#include "sonwright/asr/canary/CanaryManager.hpp"
#include "sonwright/asr/canary/CanaryModels.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCanaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testing::Contains;
using testing::Not;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;

// Runs the Canary download and load calls against an HTTP server on the loopback interface. SetUp
// gives a fake hub the tiny model repository; the environment entries then send the registry
// address to that server and the data folder to a temporary one, so each test starts with nothing
// downloaded. The tests count the requests the server or the hub has recorded to tell a fetch from
// a reuse of files on disk. The registry and the offline switch are static state, so they are
// reset around the tests.
class CanaryModelsHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        // The offline switch is static and would outlive a test that set it. With it on, the
        // downloads below could not reach the server.
        ModelHub::setOfflineMode(false);
        // The source folder is local to SetUp, so what the hub serves must not depend on that
        // folder once SetUp has returned.
        testsupport::TemporaryDirectory source;
        testsupport::TinyCanaryBundles::writeRepository(source.path());
        hub_.serveDirectory(source.path());
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // The place a download must end up, built from the same temporary folder that XDG_DATA_HOME
    // names. The tests compare it with the path that download returns.
    fs::path repository() const { return data_.path() / "Sonwright" / "Models" / "canary-1b-v2"; }

    // The order of these members matters, since they are constructed from top to bottom: the hub
    // takes the server, and the environment reads the server's address and the data folder's path.
    // Destruction runs the other way, so the environment goes before the folder and the server it
    // points to.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::canary1bV2)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(CanaryModelsHubTest, EachPrecisionDownloadsItsFilesAndLoadsWithItsComputeUnits) {
    struct Case {
        CanaryPrecision precision;
        std::string encoderFile;
        MLComputeUnits encoderDecoderUnits;
    };
    // Only int8 keeps the encoder and decoder on the CPU; int4 and fp16 let them use the neural
    // engine. The preprocessor and the projection have the same units at every precision, so the
    // loop checks them against constants.
    const std::vector<Case> cases = {
        {CanaryPrecision::int8, "EncoderInt8.mlmodelc", MLComputeUnits::cpuOnly},
        {CanaryPrecision::int4, "EncoderInt4.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
        {CanaryPrecision::fp16, "Encoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
    };
    // The three precisions download into the same folder one after another, with nothing cleared
    // between them. The request counts after the loop rely on this.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.precision)));
        const auto models = CanaryModels::downloadAndLoad(c.precision);
        EXPECT_TRUE(CanaryModels::modelsExist(repository(), c.precision));
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, c.encoderDecoderUnits);
        EXPECT_EQ(models.decoder->configuration().computeUnits, c.encoderDecoderUnits);
        EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(log_.contains("Loaded Canary (encoder/decoder: " + std::string(rawValue(c.precision)) + ")"));
    }
    // Each precision fetched only its own encoder.
    const auto requested = hub_.fileRequests();
    // The list covers all three downloads. The fp16 encoder is asked for once although three
    // precisions ran, so int8 and int4 did not fetch it.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "Encoder.mlmodelc/model.mil"), 1);
    // All three precisions need the preprocessor. The first pass fetches it and the later two find
    // it on disk, which leaves one request rather than three.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "Preprocessor.mlmodelc/model.mil"), 1);
}

TEST_F(CanaryModelsHubTest, ASecondDownloadOfCompleteFilesMakesNoRequest) {
    const auto folder = CanaryModels::download(CanaryPrecision::int8);
    EXPECT_EQ(folder, repository());
    EXPECT_TRUE(log_.contains("Downloading Canary models (int8) from HuggingFace..."));
    EXPECT_TRUE(log_.contains("Successfully downloaded Canary models"));
    // This counts every request to the server, not just those for files, so a second download that
    // merely asked for a listing would also be noticed.
    const auto requests = server_.requests().size();
    // Without this check the equality below would also hold if the first download had never used
    // the server.
    EXPECT_GT(requests, 0U);

    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8), repository());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_TRUE(log_.contains("Canary models already present at: " + repository().string()));

    // The manager's own load goes the same way and prompts in English.
    const auto manager = CanaryManager::load(CanaryPrecision::int8);
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_THAT(manager->prompt(), testing::ElementsAreArray(CanaryConfig::promptEnTranscribePnc));
}

TEST_F(CanaryModelsHubTest, AForcedDownloadFetchesEvenAMissingFolder) {
    // The forced path has to cope with having no old folder to replace, so the test first makes
    // sure that there is none.
    ASSERT_FALSE(fs::exists(repository()));
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true), repository());
    EXPECT_THAT(hub_.fileRequests(), Contains("Decoder.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(CanaryModels::modelsExist(repository(), CanaryPrecision::fp16));

    // Forced again over a complete folder: everything is fetched anew.
    const auto before = hub_.fileRequests().size();
    CanaryModels::download(CanaryPrecision::fp16, true);
    EXPECT_GT(hub_.fileRequests().size(), before);
    // Loading straight from the folder shows that the second forced fetch left a usable set, not
    // just that it made more requests.
    EXPECT_NO_THROW(CanaryModels::load(repository(), CanaryPrecision::fp16));
}

TEST_F(CanaryModelsHubTest, ABundleLeftHalfWrittenIsFetchedAgain) {
    CanaryModels::download(CanaryPrecision::int8);
    // A cut download: the decoder's weights stopped after 100 bytes.
    const auto weights = repository() / "DecoderInt8.mlmodelc" / "weights" / "weight.bin";
    // The complete bytes are kept to compare with the repaired file later.
    const std::string whole = testsupport::readFile(weights);
    fs::remove(weights);
    // The complete file is gone and only its first 100 bytes remain, under the .partial name. The
    // temporary stream closes at the end of the statement, so the bytes are written before the
    // next download looks.
    std::ofstream(weights.string() + ".partial", std::ios::binary) << whole.substr(0, 100);
    // modelsExist answers true although a weight file is missing, so download needs a finer check
    // than this one before it may skip the fetch.
    ASSERT_TRUE(CanaryModels::modelsExist(repository(), CanaryPrecision::int8));  // present, not complete

    const auto before = hub_.fileRequests().size();
    CanaryModels::download(CanaryPrecision::int8);
    const auto requested = hub_.fileRequests();
    // This must stop the test on failure: with no new request, the last entry would be left over
    // from the first download and would say nothing about the repair.
    ASSERT_GT(requested.size(), before);
    EXPECT_EQ(requested.back(), "DecoderInt8.mlmodelc/weights/weight.bin");
    // Comparing with the whole file catches a wrong join of the 100 old bytes and the newly
    // fetched ones.
    EXPECT_EQ(testsupport::readFile(weights), whole);
    EXPECT_FALSE(fs::exists(weights.string() + ".partial"));
    EXPECT_NO_THROW(CanaryModels::load(repository(), CanaryPrecision::int8));
}

}  // namespace
}  // namespace sonwright

namespace sonwright {
namespace {

// The booster's own load fetches the CTC models through the same hub client: offline, with
// nothing cached, the hub's error reaches the caller unchanged.
TEST(CanaryKeywordBoosterLoadTest, PassesTheHubsErrorOnWhenNothingCanBeFetched) {
    // A new empty data folder guarantees that no CTC model is cached, so the load has to turn to
    // the hub.
    testsupport::TemporaryDirectory data;
    testsupport::ScopedEnvironment environment({{"XDG_DATA_HOME", data.path().string()}});
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([] { CanaryKeywordBooster::load(-8.0F, 0.7F, true, -6.0F); },
                testsupport::ThrowsKind<DownloadError>(DownloadError::Kind::modelMissing));
    // The switch is static, so it is set back for whatever runs later in the same process.
    ModelHub::setOfflineMode(false);
}

}  // namespace
}  // namespace sonwright

// The option classifier's model fetched from a hub repository served on the loopback
// interface, through the model cache and its one recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../download/DownloadTestSupport.hpp"
#include "../download/FakeHub.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/decision/TessaroFormsManager.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using testsupport::ModelForm;
using testsupport::ThrowsKind;
using testsupport::TinyTessaroFormsBundles;

class TessaroFormsManagerHubTest : public ::testing::Test {
protected:
    // Registry state and offline mode are static, so they outlive a test. SetUp runs after the
    // members are built, which means the environment already points at the loopback server when
    // the registry is reset.
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    void serve(bool withClassifyOperation = false) {
        const testsupport::TemporaryDirectory source;
        TinyTessaroFormsBundles::write(source.path(), ModelForm::bundle, TinyTessaroFormsBundles::modelName,
                                       withClassifyOperation);
        hub_.serveDirectory(source.path());
    }

    // Declaration order matters: hub_ is built on server_, and environment_ reads both the
    // server's URL and the path of data_.
    LoopbackHttpServer server_;
    FakeHub hub_{server_, remotePath(Repo::tessaroForms)};
    testsupport::TemporaryDirectory data_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
    testsupport::RecordingSleeper sleeper_;
};

TEST_F(TessaroFormsManagerHubTest, LoadsIntoTheDefaultCacheOrTheCallersRoot) {
    serve();
    // No root is given, so the model lands below XDG_DATA_HOME, which environment_ has set to
    // data_.
    const auto manager = TessaroFormsManager::load(std::nullopt, coreml::MLComputeUnits::cpuOnly);
    const auto file = data_ / "Sonwright" / "Models" / "tessaro-forms" / "tessaro_forms_fp16_options32.mlmodelc";
    EXPECT_TRUE(fs::exists(file));
    const std::vector<std::string> options{"a", "b"};
    // The tiny model scores by byte sum, so "b" (99) beats "a" (98).
    EXPECT_EQ(manager->score("c", options).selectedIndex, 1);

    // A root of the caller's: the download and a recovery's purge happen there only.
    const auto root = data_ / "elsewhere";
    // Plants an unreadable model where the cache would keep a good one, so the first load fails
    // and the recovery has something to purge.
    fs::create_directories(root / "tessaro-forms" / "tessaro_forms_fp16_options32.mlmodelc");
    {
        // The inner scope closes the stream, putting the text on disk before the load reads it.
        std::ofstream broken(root / "tessaro-forms" / "tessaro_forms_fp16_options32.mlmodelc" / "model.mil");
        broken << "not a program";
    }
    // Counted before the second load; a higher count afterwards proves that files were fetched
    // again and not taken from the default cache.
    const auto requests = hub_.fileRequests().size();
    EXPECT_NO_THROW(TessaroFormsManager::load(root));
    EXPECT_TRUE(log_.contains("First load failed: "));
    EXPECT_TRUE(log_.contains("Deleting cache and re-downloading"));
    EXPECT_GT(hub_.fileRequests().size(), requests);
    EXPECT_TRUE(fs::exists(file));  // the default cache is untouched
}

TEST_F(TessaroFormsManagerHubTest, AModelTheRuntimeCannotRunFailsUnchangedAndKeepsTheCache) {
    // The served bundle contains an operation the runtime lacks. Unlike the broken file above,
    // this must not trigger the purge: the error passes through as it is and the downloaded bundle
    // stays.
    serve(true);
    EXPECT_THAT([] { TessaroFormsManager::load(); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::unsupportedOperation));
    EXPECT_TRUE(fs::exists(data_ / "Sonwright" / "Models" / "tessaro-forms" / "tessaro_forms_fp16_options32.mlmodelc"));
    EXPECT_FALSE(log_.contains("Deleting cache and re-downloading"));
}

}  // namespace
}  // namespace sonwright

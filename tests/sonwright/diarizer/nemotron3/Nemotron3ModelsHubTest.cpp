// Nemotron 3 graphs and assets fetched from a hub repository served on the loopback
// interface into a temporary cache, with the weights-release marker guarding the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../download/FakeHub.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Models.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/Repo.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotron3Models.hpp"

namespace sonwright::nemotron3_models_hub_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::TinyNemotron3Models;

// Binary mode keeps line ends as they are, which matters to the tests that compare the marker with
// its final newline. A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces a file's contents, creating its folder first. The unnamed stream is closed at the end
// of the statement, so the text is on disk when the function returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Publishes both graphs on a loopback server and gives each test empty folders to load into. The
// member order matters: the hub needs the server, and the environment needs the server's address
// and the data folder, so those are declared first.
class Nemotron3ModelsHubTest : public testing::Test {
protected:
    void SetUp() override {
        // Members are constructed before SetUp() runs, so the environment already names the
        // loopback server when the registry is reset.
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        // The repository as published: both graph folders and the two assets at its top.
        testsupport::TemporaryDirectory source;
        TinyNemotron3Models::writeBundle(source.path() / "monolithic" / "v2", monolithic_);
        TinyNemotron3Models::writeBundle(source.path() / "split", split_);
        // The projection is published next to the silence embedding, so when a monolithic load
        // leaves it out, that is the loader's choice and not a file the server lacks.
        TinyNemotron3Models::writeAssets(source.path(), split_);
        hub_.serveDirectory(source.path());
    }
    // Runs while the fixture's members still exist; the environment is restored afterwards, when
    // they are destroyed.
    void TearDown() override { ModelRegistry::resetForTesting(); }

    // The repository's folder when a test passes cache_ as the directory. Loads without a
    // directory go below data_ instead.
    fs::path repository() const { return cache_.path() / "nemotron-3-diarization"; }

    Nemotron3Config monolithic_ = TinyNemotron3Models::smallConfig();
    Nemotron3Config split_ = TinyNemotron3Models::smallConfig(true);
    testsupport::LoopbackHttpServer server_;
    testsupport::FakeHub hub_{server_, remotePath(Repo::nemotron3Diarization)};
    testsupport::TemporaryDirectory data_;
    testsupport::TemporaryDirectory cache_;
    testsupport::ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_DATA_HOME", data_.path().string()}}};
    testsupport::LogCapture log_;
};

TEST_F(Nemotron3ModelsHubTest, AnEmptyCacheFetchesTheGraphAndItsAssetsOnce) {
    // Without a directory the models land below XDG_DATA_HOME, which the fixture points at a
    // temporary folder.
    const auto models = Nemotron3Models::loadFromHuggingFace(monolithic_, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.silenceEmbedding(), TinyNemotron3Models::silenceEmbedding());
    const auto folder = data_.path() / "Sonwright" / "Models" / "nemotron-3-diarization";
    EXPECT_TRUE(fs::exists(folder / "monolithic/v2/Nemotron3Diarizer_tiny.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "pre_encode_proj_t.bin")) << "the monolithic graph needs no projection";
    EXPECT_EQ(readText(folder / ".sonwright-nemotron3-weights"), "ga-2026-09-23\n");
    EXPECT_TRUE(log_.contains("Downloading monolithic/v2/Nemotron3Diarizer_tiny.mlmodelc from " +
                                  remotePath(Repo::nemotron3Diarization) + "...",
                              "Nemotron3Models"));

    // Counting requests of every kind shows that the second load does not even ask the server for
    // a file listing. That load also leaves the compute units at their default, which does not
    // affect the cache.
    const auto requests = server_.requests().size();
    Nemotron3Models::loadFromHuggingFace(monolithic_);
    EXPECT_EQ(server_.requests().size(), requests) << "everything is cached";
}

TEST_F(Nemotron3ModelsHubTest, OnlyTheMissingProjectionIsFetchedForACachedSplitGraph) {
    Nemotron3Models::loadFromHuggingFace(split_, cache_.path());
    // The marker written by the first load stays in place, so the cache still counts as current
    // and just the missing file has to be fetched.
    fs::remove(repository() / "pre_encode_proj_t.bin");
    // The hub keeps a running list of file requests; its length here separates those of the first
    // load from those of the second.
    const auto before = hub_.fileRequests().size();
    const auto models = Nemotron3Models::loadFromHuggingFace(split_, cache_.path());
    EXPECT_EQ(models.preEncodeProjection(), TinyNemotron3Models::projection());
    const auto requested = hub_.fileRequests();
    EXPECT_THAT(std::vector<std::string>(requested.begin() + static_cast<std::ptrdiff_t>(before), requested.end()),
                ElementsAre("pre_encode_proj_t.bin"));
}

TEST_F(Nemotron3ModelsHubTest, TheWeightsMarkerDecidesWhetherTheCacheStays) {
    struct Case {
        const char* name;
        // No value means that the marker file is absent, which is treated like an earlier release.
        // A null logged text below means that no message about replacing the cache may appear.
        std::optional<std::string> marker;
        bool kept;
        const char* logged;
    };
    const Case cases[] = {
        {"current, with trailing white space", "ga-2026-09-23   \n", true, nullptr},
        {"earlier release", "ga-2026-01-01", false,
         "Cached Nemotron 3 models are from ga-2026-01-01; replacing with ga-2026-09-23."},
        {"no marker", std::nullopt, false,
         "Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the cache to a complete state whatever the case before left behind, so that the
        // marker is the one thing that differs.
        Nemotron3Models::loadFromHuggingFace(monolithic_, cache_.path());
        fs::remove(repository() / ".sonwright-nemotron3-weights");
        if (c.marker) writeText(repository() / ".sonwright-nemotron3-weights", *c.marker);
        // The hub does not serve this file, so a download cannot bring it back: it survives only
        // if the folder was not cleared.
        writeText(repository() / "left-behind.txt", "x");
        // Log and request count are taken after the preparing load, so the checks see the second
        // load alone.
        log_.clear();
        const auto requests = server_.requests().size();

        Nemotron3Models::loadFromHuggingFace(monolithic_, cache_.path());
        EXPECT_EQ(fs::exists(repository() / "left-behind.txt"), c.kept);
        // Compares two truths: the request count stays the same exactly when the cache is kept.
        EXPECT_EQ(server_.requests().size() == requests, c.kept) << "a discarded cache is fetched again";
        if (c.logged) {
            EXPECT_TRUE(log_.contains(c.logged, "Nemotron3Models"));
        } else {
            EXPECT_FALSE(log_.contains("Cached Nemotron 3 models are from"));
        }
        // The marker is also rewritten when the cache is kept: the first case ends without its
        // trailing spaces.
        EXPECT_EQ(readText(repository() / ".sonwright-nemotron3-weights"), "ga-2026-09-23\n") << "written after every load";
    }
}

// The file name becomes part of a path in the cache and on the hub, so names with a separator, and
// the parent folder itself, are turned down before either is used.
TEST_F(Nemotron3ModelsHubTest, AModelFileNameOutsideItsFolderIsRefusedBeforeAnyRequest) {
    for (const char* name : {"../../escape.mlmodelc", "nested/Model.mlmodelc", ".."}) {
        auto config = monolithic_;
        config.modelFileName = name;
        EXPECT_THAT([&] { Nemotron3Models::loadFromHuggingFace(config, cache_.path()); },
                    ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::modelLoadFailed,
                                               testsupport::WhatIs(testing::HasSubstr("must be a plain file name"))))
            << name;
    }
    EXPECT_TRUE(server_.requests().empty());
    // The refusal comes before the cache folder is created, so a bad name leaves nothing behind on
    // disk.
    EXPECT_FALSE(fs::exists(repository()));
}

}  // namespace
}  // namespace sonwright::nemotron3_models_hub_test

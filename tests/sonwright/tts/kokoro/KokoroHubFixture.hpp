#pragma once
// A Kokoro hub repository served on the loopback interface, and a synthesis cache in a
// temporary folder that the cache root and the hub address point at.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/g2p/MultilingualG2PModel.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelCacheMigration.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyKokoroFrontEnds.hpp"
#include "support/TinyKokoroRepository.hpp"

namespace testsupport {

class KokoroHubFixture : public testing::Test {
protected:
    void SetUp() override {
        sonwright::ModelRegistry::resetForTesting();
        // Models an earlier test loaded from its own cache would answer for this test's.
        sonwright::MultilingualG2PModel::resetForTesting();
        sonwright::ModelHub::setOfflineMode(false);
        TinyKokoroRepository::writeHubTree(hubFiles_.path());
        hub_.serveDirectory(hubFiles_.path());
    }
    void TearDown() override {
        sonwright::ModelHub::setOfflineMode(false);
        sonwright::ModelRegistry::resetForTesting();
    }

    // Serves the stage bundles of every sub-folder without flexible-shape metadata.
    void serveLegacyBundles() {
        TemporaryDirectory legacy;
        for (const auto sub : {"ANE", "ANE-zh", "ANE-ja"}) {
            TinyKokoroRepository::writeStageBundles(legacy.path() / sub, false);
        }
        hub_.serveDirectory(legacy.path());
    }

    // Adds the language front ends' data files to the served repository.
    void serveFrontEndAssets() {
        TinyKokoroFrontEnds::writeHubFiles(hubFiles_.path());
        hub_.serveDirectory(hubFiles_.path());
    }

    // Answers requests for `path` (below the repository) with `reply`; the rest as usual.
    void answer(std::string path, LoopbackHttpServer::Reply reply) {
        hub_.setInterceptor([this, path, reply](const auto& request) -> std::optional<LoopbackHttpServer::Reply> {
            if (request.path() == hub_.resolvePrefix() + path) return reply;
            return std::nullopt;
        });
    }

    std::filesystem::path cacheRoot() const { return cache_.path() / "sonwright"; }
    std::filesystem::path modelsFolder() const { return cacheRoot() / "Models"; }
    std::filesystem::path englishFolder() const { return modelsFolder() / "kokoro-82m-coreml" / "ANE"; }
    std::filesystem::path mandarinFolder() const { return modelsFolder() / "kokoro-82m-coreml" / "ANE-zh"; }
    std::filesystem::path japaneseFolder() const { return modelsFolder() / "kokoro-82m-coreml" / "ANE-ja"; }
    std::filesystem::path sharedFolder() const { return modelsFolder() / "kokoro"; }

    // Everything below `folder`, as relative paths, sorted.
    static std::vector<std::string> listing(const std::filesystem::path& folder) {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            paths.push_back(std::filesystem::relative(entry.path(), folder).generic_string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static std::string backupName(std::string_view bundle) {
        return std::string(bundle) + std::string(sonwright::RozuriZivModelCacheMigrationCoordinator::backupSuffix);
    }

    static bool current(const std::filesystem::path& bundle) {
        return sonwright::RozuriZivModelCompatibility::hasFlexibleShapeInformation(bundle);
    }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, std::string(TinyKokoroRepository::remotePath)};
    TemporaryDirectory hubFiles_;
    TemporaryDirectory cache_;
    ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_CACHE_HOME", cache_.path().string()},
         {"XDG_DATA_HOME", (cache_.path() / "data").string()}}};
    LogCapture log_;
    RecordingSleeper sleeper_;  // retries of failed transfers do not wait
};

}  // namespace testsupport

#pragma once
// The PocketTTS hub repository served on the loopback interface, and a synthesis cache in a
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
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tests/sonwright/tts/pockettts/TinyPocketTtsRepository.hpp"

namespace testsupport {

class PocketTtsHubFixture : public testing::Test {
protected:
    using Reply = LoopbackHttpServer::Reply;

    void SetUp() override {
        sonwright::ModelRegistry::resetForTesting();
        sonwright::ModelHub::setOfflineMode(false);
        TinyPocketTtsRepository::writeHubTree(hubFiles_.path());
        hub_.serveDirectory(hubFiles_.path());
    }
    void TearDown() override {
        sonwright::ModelHub::setOfflineMode(false);
        sonwright::ModelRegistry::resetForTesting();
    }

    std::filesystem::path cacheRoot() const { return cache_.path() / "sonwright"; }
    std::filesystem::path repoFolder() const { return cacheRoot() / "Models" / "pocket-tts"; }
    std::filesystem::path languageFolder(const std::string& raw) const { return repoFolder() / "v2.1" / raw; }

    // Answers requests for the repository file `path` with `reply`; the rest as usual.
    void answer(std::string path, Reply reply) {
        hub_.setInterceptor([this, path, reply](const auto& request) -> std::optional<Reply> {
            if (request.path() == hub_.resolvePrefix() + path) return reply;
            return std::nullopt;
        });
    }

    // The files fetched since the last call, in order.
    std::vector<std::string> newFileRequests() {
        const auto all = hub_.fileRequests();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    // Two seconds of 24 kHz reference audio whose frame k starts with k / 16, so a cloned
    // row shows which frame it came from.
    static std::vector<float> cloningReference() {
        std::vector<float> samples(48000, 0.0F);
        for (std::size_t k = 0; k * 1920 < samples.size(); ++k) samples[k * 1920] = static_cast<float>(k) / 16.0F;
        return samples;
    }

    // Everything below `folder`, as relative paths, sorted.
    static std::vector<std::string> listing(const std::filesystem::path& folder) {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            paths.push_back(std::filesystem::relative(entry.path(), folder).generic_string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    LoopbackHttpServer server_;
    FakeHub hub_{server_, std::string(TinyPocketTtsRepository::remotePath)};
    TemporaryDirectory hubFiles_;
    TemporaryDirectory cache_;
    ScopedEnvironment environment_{
        {{"REGISTRY_URL", server_.baseURL()}, {"XDG_CACHE_HOME", cache_.path().string()},
         {"XDG_DATA_HOME", (cache_.path() / "data").string()}}};
    LogCapture log_;
    RecordingSleeper sleeper_;  // retries of failed transfers do not wait
    std::size_t seen_ = 0;
};

}  // namespace testsupport

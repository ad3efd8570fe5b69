/*
 * Runs AssetDownloader against a loopback HTTP server and a temporary folder. A test queues the
 * server's replies, calls ensure or fetchData, and then looks at the returned path or error, the
 * files on disk and the requests the server saw. Offline mode is shared by the whole process, so
 * the fixture switches it off after each test.
 */
#include "sonwright/download/AssetDownloader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include "DownloadTestSupport.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace fs = std::filesystem;
using sonwright::AssetDownloader;
using sonwright::DownloadError;
using testsupport::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

namespace {

class AssetDownloaderTest : public ::testing::Test {
protected:
    // Runs even when an assertion has failed, so a test that went offline cannot block the
    // downloads of the next one.
    void TearDown() override { sonwright::HFClient::setOfflineMode(false); }

    // The folders a/b do not exist at first, so a fetch has to create them. With skipIfExists left
    // at true, a file already at the destination ends the call without a request.
    AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skipIfExists = true) const {
        return {"lexicon", server.baseURL() + "/lexicon.json", dir / "a/b/lexicon.json", skipIfExists, std::move(mode)};
    }
    fs::path ensure(const AssetDownloader::Descriptor& d) const {
        return AssetDownloader::ensure(d, platform::HttpSessionConfiguration{}, logger);
    }

    LoopbackHttpServer server;
    testsupport::TemporaryDirectory dir;
    // A token is present in the environment, which gives the check for a missing Authorization
    // header its meaning.
    testsupport::ScopedEnvironment environment{{{"HF_TOKEN", "secret"}}};
    testsupport::LogCapture log;
    sonwright::AppLogger logger{"Lexicon"};
};

TEST_F(AssetDownloaderTest, FetchesIntoACreatedFolderOnceWithoutTheToken) {
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        // Removes what the previous mode left behind, so that each mode starts without the folder.
        fs::remove_all(dir / "a");
        server.enqueue(Reply::ok("{\"w\":1}"));
        // The server's request list grows across both modes, so the test compares against the
        // count before this round.
        const auto before = server.requests().size();
        EXPECT_EQ(ensure(descriptor(mode)), dir / "a/b/lexicon.json");
        EXPECT_EQ(testsupport::readFile(dir / "a/b/lexicon.json"), "{\"w\":1}");
        EXPECT_EQ(ensure(descriptor(mode)), dir / "a/b/lexicon.json");  // present: no request
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_FALSE(server.requests().back().header("Authorization").has_value());
        // Not skipping replaces the file.
        server.enqueue(Reply::ok("{\"w\":2}"));
        ensure(descriptor(mode, false));
        EXPECT_EQ(testsupport::readFile(dir / "a/b/lexicon.json"), "{\"w\":2}");
        // Exactly one entry: replacing the file leaves no partial or temporary file next to it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
    }
    EXPECT_TRUE(log.contains("Downloading lexicon\u2026"));
    EXPECT_TRUE(log.contains("Cached lexicon at " + (dir / "a/b/lexicon.json").string()));
}

TEST_F(AssetDownloaderTest, ARefusedAnswerWritesNothing) {
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        server.enqueue(Reply::withStatus(404, "missing"));
        EXPECT_THAT([&] { ensure(descriptor(mode)); },
                    ThrowsKind<AssetDownloader::Error>(AssetDownloader::Error::Kind::invalidResponse,
                                                       ErrorProperty(&AssetDownloader::Error::statusCode, 404),
                                                       WhatIs("Unexpected response (status 404) while downloading lexicon")));
        // fs::is_empty throws for a path that does not exist, so this also requires that the
        // folder was created before the answer was refused.
        EXPECT_TRUE(fs::is_empty(dir / "a/b"));
    }
}

// The reply's body never ends, so the fetch can return only if it counts bytes as they arrive and
// gives up at 4096. Both ways of holding a body in memory are covered, ensure in data mode and
// fetchData.
TEST_F(AssetDownloaderTest, ABodyHeldInMemoryStopsAtTheLimitAndWritesNothing) {
    sonwright::DownloadConfig config = sonwright::DownloadConfig::defaultConfig;
    config.maxInMemoryBytes = 4096;
    auto endless = Reply::ok("{\"w\":1}");
    endless.endlessChunkedBody = true;
    const std::function<void()> fetches[] = {
        [&] {
            AssetDownloader::ensure(descriptor(AssetDownloader::TransferMode::data()), {}, logger, config);
        },
        [&] { AssetDownloader::fetchData(server.baseURL() + "/lexicon.json", "lexicon", {}, logger, config); },
    };
    for (const auto& fetch : fetches) {
        // Each fetch uses up one reply, so it is queued again inside the loop.
        server.enqueue(endless);
        EXPECT_THAT([&] { fetch(); }, ThrowsKind<DownloadError>(DownloadError::Kind::bodyTooLarge, ErrorProperty(&DownloadError::text, server.baseURL() + "/lexicon.json"), ErrorProperty(&DownloadError::limit, 4096)));
    }
    EXPECT_TRUE(fs::is_empty(dir / "a/b"));
}

TEST_F(AssetDownloaderTest, OfflineModeBlocksTheFetchButNotAPresentFile) {
    sonwright::HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { ensure(descriptor(AssetDownloader::TransferMode::data())); },
                ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled,
                                          ErrorProperty(&DownloadError::text, "downloadAsset(lexicon)")));
    EXPECT_THROW(AssetDownloader::fetchData(server.baseURL() + "/x", "x", {}, logger), DownloadError);
    dir.writeFile("a/b/lexicon.json", "cached");
    // Still offline here: the look for a present file has to come before the offline check, or
    // this call would throw.
    EXPECT_EQ(ensure(descriptor(AssetDownloader::TransferMode::data())), dir / "a/b/lexicon.json");
    // No connection at all shows that the refusal happens before the network is touched.
    EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace

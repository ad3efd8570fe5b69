/*
 * Runs the downloader against real loopback connections and checks three things together: the
 * files left on disk, the requests the server saw, and the waits between attempts. Unfinished
 * bytes live in a `.partial` file with the validator of their version in a `.partial.etag` file
 * beside it, and many tests turn on when that pair is used, kept or deleted. A queued reply is
 * served before the handler, so a test queues the failure and lets the handler play the recovery.
 * Tests through `ensure` cover the whole path including retries, while those calling `download`
 * directly with one attempt look at a single transfer's error and leftovers.
 */
#include "sonwright/download/FileDownloader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include "DownloadTestSupport.hpp"
#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "platform/URLError.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StopSources.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::DoubleEq;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing::ThrowsMessage;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace fs = std::filesystem;
using sonwright::DownloadConfig;
using sonwright::DownloadError;
using sonwright::FileDownloader;
using sonwright::HFClient;
using sonwright::RemoteFile;
using testsupport::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Outcome = FileDownloader::Outcome;

namespace {

constexpr const char* repo = "Marrowfield/x";

// Repeatable bytes from `a` to `z`. The `i / 251` term shifts the sequence by one letter every 251
// bytes; without it the text would repeat every 26 bytes, and a tail joined at an offset wrong by
// 26 could go unnoticed.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// A server-side file that honours Range and If-Range like the hub does.
LoopbackHttpServer::Handler serveFile(std::string content, std::string etag) {
    // The closure owns its content and tag, so it can outlive the caller's strings. It never looks
    // at the path: whatever address is requested gets this file.
    return [content = std::move(content), etag = std::move(etag)](const LoopbackHttpServer::Request& request) {
        const auto range = request.header("Range");
        const auto ifRange = request.header("If-Range");
        // When the tags differ the Range is dropped and the full 200 reply below is sent, which is
        // how a test makes the file change between attempts.
        if (range && (!ifRange || *ifRange == etag)) {
            std::size_t start = 0;
            // Drops the six characters of `bytes=`; parsing then stops at the dash, so
            // `bytes=40000-` gives 40000.
            const auto digits = range->substr(6);
            std::from_chars(digits.data(), digits.data() + digits.size(), start);
            // A start equal to the size is already past the last byte, so asking to resume a
            // complete file gets 416.
            if (start >= content.size()) return Reply::withStatus(416);
            // For 100000 bytes resumed at 40000 the header reads `bytes 40000-99999/100000`, and
            // the body holds the remaining 60000.
            auto reply = Reply::withStatus(206, content.substr(start),
                                           {{"ETag", etag},
                                            {"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                                  std::to_string(content.size() - 1) + "/" +
                                                                  std::to_string(content.size())}});
            return reply;
        }
        return Reply::ok(content, {{"ETag", etag}});
    };
}

// Gives each test its own server, directory and recorders. Tests that run several cases in a loop
// put a local server and environment on top, so that request counts start from zero per case.
class FileDownloaderTest : public ::testing::Test {
protected:
    // Registry and offline switch are static and would carry over between tests, so both are reset
    // before and after. The members are built before this runs, so REGISTRY_URL already points at
    // the server.
    void SetUp() override {
        sonwright::ModelRegistry::resetForTesting();
        HFClient::setOfflineMode(false);
    }
    void TearDown() override {
        HFClient::setOfflineMode(false);
        sonwright::ModelRegistry::resetForTesting();
    }

    fs::path destination(const std::string& name = "f.bin") const { return dir / "models" / name; }
    // The suffix is appended to the whole name, not swapped for the extension: `f.bin` gives
    // `f.bin.partial`, and the side file `f.bin.partial.etag`.
    fs::path partial(const std::string& name = "f.bin") const { return destination(name).string() + ".partial"; }
    fs::path sideFile(const std::string& name = "f.bin") const { return partial(name).string() + ".etag"; }

    // Places the file at its listed path below `models` and passes no recovery root, so a file
    // standing where a folder belongs is an error here.
    Outcome ensure(const RemoteFile& file, sonwright::ByteProgressCallback onBytes = {}) {
        return FileDownloader::ensure(file, repo, destination(file.path), "main", std::nullopt, config, session,
                                      std::move(onBytes));
    }
    void writePartial(const std::string& bytes, const std::optional<std::string>& validator,
                      const std::string& name = "f.bin") const {
        // The folder must exist first, as an ofstream on a missing folder fails silently and the
        // test would run without its partial file. The temporary streams close at the end of their
        // statements, so the bytes are on disk before the download starts.
        fs::create_directories(destination(name).parent_path());
        std::ofstream(partial(name), std::ios::binary) << bytes;
        // No validator means no side file at all, which is a different case from an empty one.
        if (validator) std::ofstream(sideFile(name), std::ios::binary) << *validator;
    }
    bool sideFilesGone(const std::string& name = "f.bin") const {
        return !fs::exists(partial(name)) && !fs::exists(sideFile(name));
    }

    // For tests that call `download` without `ensure`. The path goes into the address unencoded,
    // so it must need no escaping, and the timeout is the one `config` holds at the time of the
    // call.
    platform::HttpRequest requestFor(const std::string& path) const {
        platform::HttpRequest request;
        request.url = server.baseURL() + "/" + repo + "/resolve/main/" + path;
        request.timeoutInterval = std::chrono::duration<double>(config.timeout);
        return request;
    }

    // Declared before `environment`, whose initializer asks for the server's address; members are
    // built in declaration order.
    LoopbackHttpServer server;
    testsupport::TemporaryDirectory dir;
    std::optional<testsupport::ScopedEnvironment> environment{std::in_place,
                                                              std::map<std::string, std::string>{
                                                                  {"REGISTRY_URL", server.baseURL()}}};
    testsupport::LogCapture log;
    // Collects the retry waits in seconds, so a test can compare the whole sequence, such as 1, 2,
    // 4.
    testsupport::RecordingSleeper sleeper;
    // The two zeros are the byte floor and the window of the stall check; the stall test sets them
    // to 1000 and 0.2.
    DownloadConfig config{10.0, 0, 0.0, 4};
    FileDownloader::SessionConfiguration session = platform::HttpSessionConfiguration{};
};

}  // namespace

// The space must travel as `%20` while the slash stays a separator, and the name on disk keeps its
// space. With no partial file there must be no Range header.
TEST_F(FileDownloaderTest, DownloadsIntoPlaceWithThePathEncodedAndSideFilesGone) {
    const auto content = patterned(5000);
    server.setHandler(serveFile(content, "\"v1\""));
    EXPECT_EQ(ensure({"dir/a b.bin", 5000}), Outcome::downloaded);
    EXPECT_EQ(testsupport::readFile(destination("dir/a b.bin")), content);
    EXPECT_TRUE(sideFilesGone("dir/a b.bin"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/Marrowfield/x/resolve/main/dir/a%20b.bin");
    EXPECT_FALSE(requests[0].header("Range").has_value());
}

// The existing file holds 0 bytes although 10 are listed, so presence alone decides and sizes are
// not compared. A listed size of 0 is enough to create the file and its folder without asking the
// server.
TEST_F(FileDownloaderTest, ExistingOrEmptyFilesNeedNoRequest) {
    fs::create_directories(destination().parent_path());
    std::ofstream(destination()).close();
    EXPECT_EQ(ensure({"f.bin", 10}), Outcome::alreadyPresent);
    EXPECT_EQ(ensure({"sub/empty.bin", 0}), Outcome::createdEmpty);
    EXPECT_EQ(fs::file_size(destination("sub/empty.bin")), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(FileDownloaderTest, ResumesAfterACutConnectionWithRangeAndIfRange) {
    const auto content = patterned(100'000);
    auto cut = Reply::ok(content, {{"ETag", "\"v1\""}});
    // The client sees a reply promising 100000 bytes break off at 40000, which leaves a partial
    // file and its tag for the second request.
    cut.closeAfterBytes = 40'000;
    server.enqueue(cut);
    server.setHandler(serveFile(content, "\"v1\""));
    std::vector<std::int64_t> counts;
    EXPECT_EQ(ensure({"f.bin", 100'000}, [&](std::int64_t written, std::int64_t) { counts.push_back(written); }),
              Outcome::downloaded);
    EXPECT_EQ(testsupport::readFile(destination()), content);
    EXPECT_TRUE(sideFilesGone());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=40000-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    EXPECT_TRUE(log.contains("Resuming f.bin from byte 40000 (attempt 2)"));
    // One failed attempt, so one wait at the base delay of a second.
    EXPECT_EQ(sleeper.waits(), std::vector<double>{1.0});
    ASSERT_FALSE(counts.empty());
    // Progress counts the whole file, including the 40000 bytes from the first attempt, so it ends
    // at 100000 and not at 60000.
    EXPECT_EQ(counts.back(), 100'000);
}

// The tag on disk ends in a newline that must not reach the If-Range header. The handler answers
// the outdated tag with 200 and the full body, which has to replace the ten old bytes; appending
// would give 3010 bytes. One request is enough, since that reply already carries the new file.
TEST_F(FileDownloaderTest, AChangedValidatorRestartsFromByteZero) {
    const auto content = patterned(3000);
    writePartial("0123456789", "\"old\"\n");
    server.setHandler(serveFile(content, "\"new\""));
    EXPECT_EQ(ensure({"f.bin", 3000}), Outcome::downloaded);
    EXPECT_EQ(testsupport::readFile(destination()), content);
    EXPECT_TRUE(sideFilesGone());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=10-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"old\"");
}

// Without a validator nothing shows which version the ten bytes came from, so they are dropped and
// the first request carries no Range.
TEST_F(FileDownloaderTest, PartialFileWithoutValidatorIsDiscarded) {
    const auto content = patterned(3000);
    writePartial("0123456789", std::nullopt);
    server.setHandler(serveFile(content, "\"v1\""));
    EXPECT_EQ(ensure({"f.bin", 3000}), Outcome::downloaded);
    EXPECT_FALSE(server.requests().at(0).header("Range").has_value());
}

// A 206 may be appended only if it starts at the requested offset and belongs to the same version.
// The partial file holds 10 correct bytes, and each case breaks one condition: a range starting at
// 0, another tag, or no Content-Range.
TEST_F(FileDownloaderTest, APartialAnswerThatDoesNotContinueOurBytesRestartsFromZero) {
    const auto content = patterned(3000);
    struct Case {
        const char* what;
        std::string contentRange;
        std::string etag;
        std::string body;
    };
    const Case cases[] = {
        {"wrong offset", "bytes 0-2999/3000", "\"v1\"", content},
        {"other version", "bytes 10-2999/3000", "\"v2\"", content.substr(10)},
        {"no range", "", "\"v1\"", content.substr(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer local;
        testsupport::ScopedEnvironment env({{"REGISTRY_URL", local.baseURL()}});
        // A finished file from the previous case would make `ensure` return `alreadyPresent`
        // without a request.
        fs::remove_all(dir / "models");
        writePartial(content.substr(0, 10), "\"v1\"");
        std::vector<std::pair<std::string, std::string>> headers = {{"ETag", c.etag}};
        if (!c.contentRange.empty()) headers.emplace_back("Content-Range", c.contentRange);
        // The queued 206 answers the first request; the handler then serves the restart.
        local.enqueue(Reply::withStatus(206, c.body, headers));
        local.setHandler(serveFile(content, "\"v1\""));
        EXPECT_EQ(ensure({"f.bin", 3000}), Outcome::downloaded);
        EXPECT_EQ(testsupport::readFile(destination()), content);
        const auto requests = local.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[1].header("Range").has_value());
        // This restart happens at once, unlike the one after a 416, which waits for a second.
        EXPECT_TRUE(sleeper.waits().empty());
    }
    EXPECT_TRUE(log.contains("starting again from byte 0"));
}

// The partial file is a genuine prefix, so it is the 416 alone that condemns it. The missing Range
// on the second request shows that the bytes and the tag were both dropped, and the restart counts
// as a retry with its usual wait.
TEST_F(FileDownloaderTest, RangeNotSatisfiableDeletesBothFilesAndRestarts) {
    const auto content = patterned(2000);
    writePartial(content.substr(0, 10), "\"v1\"");
    server.enqueue(Reply::withStatus(416));
    server.setHandler(serveFile(content, "\"v1\""));
    EXPECT_EQ(ensure({"f.bin", 2000}), Outcome::downloaded);
    EXPECT_EQ(testsupport::readFile(destination()), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("Range").has_value());
    EXPECT_FALSE(requests[1].header("Range").has_value());
    EXPECT_EQ(sleeper.waits(), std::vector<double>{1.0});
}

TEST_F(FileDownloaderTest, RateLimitsHonourRetryAfterInSecondsAndAsADate) {
    const auto inTwentySeconds = [] {
        // An HTTP date has whole seconds, so the fraction is lost and the wait comes out somewhat
        // below 20 seconds. The date is also fixed before the first case runs, and that time is
        // taken off too; hence the lower bound of 18.0.
        const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(20));
        std::tm parts{};
        gmtime_r(&when, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text);
    }();
    struct Case {
        int status;
        std::string retryAfter;
        double low, high;
    };
    const Case cases[] = {{429, "7", 7.0, 7.0}, {503, inTwentySeconds, 18.0, 20.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A recorder for this case alone, so that index 0 below is its own wait and not one from
        // the case before.
        testsupport::RecordingSleeper waits;
        LoopbackHttpServer local;
        testsupport::ScopedEnvironment env({{"REGISTRY_URL", local.baseURL()}});
        fs::remove_all(dir / "models");
        local.enqueue(Reply::withStatus(c.status, "busy", {{"Retry-After", c.retryAfter}}));
        local.setHandler(serveFile("payload", "\"v1\""));
        // `payload` has 7 bytes, matching the listed size; a different number would end in a size
        // mismatch.
        EXPECT_EQ(ensure({"f.bin", 7}), Outcome::downloaded);
        ASSERT_EQ(waits.waits().size(), 1u);
        EXPECT_GE(waits.waits()[0], c.low);
        EXPECT_LE(waits.waits()[0], c.high);
    }
    EXPECT_TRUE(log.contains("(server Retry-After)."));
}

// A 404 will not change on a second try, so one request and no wait are expected. It says nothing
// against the ten bytes already stored, so they stay.
TEST_F(FileDownloaderTest, NotFoundIsThrownAtOnceAndKeepsThePartialFile) {
    writePartial("0123456789", "\"v1\"");
    server.setHandler([](const auto&) { return Reply::withStatus(404, "{\"error\":\"missing\"}"); });
    // The underlying HTTP error names its domain and status in the description.
    EXPECT_THAT(
        [&] {
            ensure({"f.bin", 100});
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::downloadFailed, WhatIs(HasSubstr("(HTTP error 404.)"))));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_EQ(testsupport::readFile(partial()), "0123456789");
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(FileDownloaderTest, MarkupAndWrongSizesAreRefusedAsInvalidArtifacts) {
    struct Case {
        Reply reply;
        std::int64_t listed;
        std::string reason;
    };
    // The first two replies pass a listed size of 0 and must still be refused for their markup.
    // The content type is matched without regard to case and reported in lower case; the second
    // body claims to be binary and has leading spaces, so its text must be inspected. The third
    // has 3 bytes where 4 are listed.
    const Case cases[] = {
        {Reply::ok("<p>sign in</p>", {{"Content-Type", "Text/HTML; Charset=UTF-8"}, {"ETag", "\"v\""}}), 0,
         "server returned Content-Type: text/html; charset=utf-8"},
        {Reply::ok("  <!DOCTYPE html><html></html>", {{"Content-Type", "application/octet-stream"}}), 0,
         "response body begins with HTML markup"},
        {Reply::ok("abc", {{"ETag", "\"v\""}}), 4, "size mismatch (expected 4 bytes, got 3)"},
    };
    // `download` is called directly, so the test makes the folder for the partial file itself.
    fs::create_directories(destination().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        server.enqueue(c.reply);
        EXPECT_THAT(
            [&] {
                FileDownloader::download(requestFor("f.bin"), "f.bin", c.listed, partial(), {}, 1, 1.0, config,
                                         session);
            },
            ThrowsKind<DownloadError>(DownloadError::Kind::invalidArtifact,
                                      ErrorProperty(&DownloadError::detail, c.reason)));
        // Refused bytes must not remain, or a later attempt would resume from them.
        EXPECT_TRUE(sideFilesGone());
    }
}

TEST_F(FileDownloaderTest, AStalledTransferEndsWithTheStallError) {
    // Fewer than 1000 bytes in 0.2 seconds counts as a stall. The timeout of 10 seconds is longer
    // than the server's pause of 5, so it cannot be what ends the transfer.
    config = DownloadConfig{10.0, 1000, 0.2, 4};
    auto slow = Reply::ok(patterned(100'000), {{"ETag", "\"v1\""}});
    // The server sends 10 bytes and then falls silent, well below the floor.
    slow.pauses = {{10, std::chrono::milliseconds(5000)}};
    server.enqueue(slow);
    fs::create_directories(destination().parent_path());
    EXPECT_THAT(
        [&] {
            // `big.bin` is the name used in messages; the bytes go to the path given, here the
            // partial file of `f.bin`.
            FileDownloader::download(requestFor("big.bin"), "big.bin", 100'000, partial(), {}, 1, 1.0, config, session);
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::stalled, ErrorProperty(&DownloadError::window, DoubleEq(0.2))));
    // The window of 0.2 seconds is printed in whole seconds, hence `0s`.
    EXPECT_TRUE(log.contains("Download of big.bin stalled (<1000 bytes in 0s); cancelling for retry."));
    // A stall does not cast doubt on the bytes received, so the 10 bytes and their tag stay for a
    // resume.
    EXPECT_EQ(fs::file_size(partial()), 10u);
    EXPECT_EQ(testsupport::readFile(sideFile()), "\"v1\"");
}

// A body that never ends: each transfer stops where the listing or the answer promised the
// file ends, writes nothing past that, and leaves no side file behind.
TEST_F(FileDownloaderTest, ABodyLongerThanPromisedStopsAtThePromiseOnEveryAttempt) {
    // A chunked body carries no Content-Length, so the listed 10 bytes are the only limit the
    // client has.
    auto endless = Reply::ok("abc", {{"ETag", "\"v1\""}});
    endless.endlessChunkedBody = true;
    server.setHandler([endless](const auto&) { return endless; });
    std::int64_t most = 0;
    EXPECT_THAT(
        [&] { ensure({"f.bin", 10}, [&most](std::int64_t written, std::int64_t) { most = std::max(most, written); }); },
        ThrowsKind<DownloadError>(DownloadError::Kind::invalidArtifact,
                                  ErrorProperty(&DownloadError::detail, StartsWith("size mismatch (expected 10 bytes, got "))));
    // An invalid artifact is retried, unlike a 404: four attempts, each starting from nothing
    // because the one before removed its side files.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_LE(most, 10);
    EXPECT_TRUE(sideFilesGone());
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(FileDownloaderTest, AResumedBodyStopsWhereContentRangeOrTheListingSaysTheFileEnds) {
    struct Case {
        const char* name;
        std::int64_t listed;
        std::string contentRange;
    };
    // Five bytes are on disk and the file ends at 10 in each case, so five more may be written.
    // The total comes from the listing when Content-Range says `*`, from Content-Range when the
    // listed size is -1, and from the lower value when they disagree (10 against 100).
    const Case cases[] = {
        {"the listing", 10, "bytes 5-9/*"},
        {"Content-Range", -1, "bytes 5-9/10"},
        {"the smaller of both", 10, "bytes 5-99/100"},
    };
    fs::create_directories(destination().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh per case, since the refusal at the end of each one deletes the pair.
        writePartial("01234", "\"v1\"");
        auto endless = Reply::withStatus(206, "abc", {{"ETag", "\"v1\""}, {"Content-Range", c.contentRange}});
        endless.endlessChunkedBody = true;
        server.enqueue(endless);
        std::int64_t most = 0;
        EXPECT_THAT(
            [&] {
                FileDownloader::download(requestFor("f.bin"), "f.bin", c.listed, partial(),
                                         [&most](std::int64_t written, std::int64_t) { most = std::max(most, written); },
                                         1, 1.0, config, session);
            },
            ThrowsKind<DownloadError>(DownloadError::Kind::invalidArtifact,
                                      ErrorProperty(&DownloadError::detail, StartsWith("size mismatch (expected 10 bytes, got "))));
        EXPECT_LE(most, 10);
        EXPECT_TRUE(sideFilesGone()) << "the bytes before are not trusted either";
    }
}

// Whether side files survive a broken connection depends on whether they hold any bytes. An empty
// partial file gives nothing to resume from, so it goes together with its tag.
TEST_F(FileDownloaderTest, AFailedTransferLeavesNoEmptySideFiles) {
    fs::create_directories(destination().parent_path());
    // The head arrives with its validator, then the connection ends before any byte.
    auto cut = Reply::ok(patterned(100), {{"ETag", "\"v1\""}});
    cut.closeAfterBytes = 0;
    // Installed as the handler because all four attempts have to fail the same way; a queued reply
    // would serve just one.
    server.setHandler([cut](const auto&) { return cut; });
    EXPECT_THROW(ensure({"f.bin", 100}), platform::URLError);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_TRUE(sideFilesGone());

    // A partial file with bytes in it stays for a later resume.
    auto someBytes = Reply::ok(patterned(100), {{"ETag", "\"v1\""}});
    someBytes.closeAfterBytes = 40;
    server.setHandler([someBytes](const auto&) { return someBytes; });
    EXPECT_THROW(ensure({"f.bin", 100}), platform::URLError);
    // The handler ignores Range and answers 200 from byte 0, so each attempt starts the file
    // again. Four cuts therefore leave 40 bytes and not 160.
    EXPECT_EQ(fs::file_size(partial()), 40u);
    EXPECT_EQ(testsupport::readFile(sideFile()), "\"v1\"");
}

// Covers a body without an end and one of 1001 bytes, a single byte above the limit. Another try
// would bring the same answer, so although four attempts are allowed each reply costs one request.
TEST_F(FileDownloaderTest, FetchDataStopsABodyPastTheInMemoryLimitWithoutRetrying) {
    config.maxInMemoryBytes = 1000;
    auto endless = Reply::ok("abc");
    endless.endlessChunkedBody = true;
    const auto announced = Reply::ok(std::string(1001, 'x'));
    for (const auto& reply : {endless, announced}) {
        server.enqueue(reply);
        const auto url = server.baseURL() + "/big.json";
        EXPECT_THAT([&] { FileDownloader::fetchData(url, "big.json", 4, 1.0, session, config); },
                    ThrowsKind<DownloadError>(
                        DownloadError::Kind::bodyTooLarge, ErrorProperty(&DownloadError::limit, 1000),
                        WhatIs("Refusing the answer from " + url + ": its body is larger than the in-memory limit of 1000 bytes")));
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(FileDownloaderTest, TokenHeaderIsSentExactlyWhenATokenIsSet) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::optional<std::string> header;
    };
    // The last case shows that a variable set to an empty string still counts as set: HF_TOKEN
    // hides the second name, and the header is sent without a token.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"HF_TOKEN", "tok"}}, "Bearer tok"},
        {{{"HUGGINGFACEHUB_API_TOKEN", "third"}}, "Bearer third"},
        {{{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "second"}}, "Bearer"},  // "Bearer " as the server trims it
    };
    for (const auto& c : cases) {
        LoopbackHttpServer local;
        // The case is const, so a copy takes the address of this round's server.
        auto variables = c.variables;
        variables["REGISTRY_URL"] = local.baseURL();
        testsupport::ScopedEnvironment env(variables);
        fs::remove_all(dir / "models");
        local.setHandler(serveFile("payload", "\"v1\""));
        ensure({"f.bin", 7});
        ASSERT_EQ(local.requests().size(), 1u);
        // Compares optionals, so `nullopt` demands that the header is absent and not merely empty.
        EXPECT_EQ(local.requests()[0].header("Authorization"), c.header);
    }
}

// The redirect leads back to the same listener under the host name `localhost`, which counts as
// another origin. That lets one server record both requests: the first must carry the token, the
// second must not.
TEST_F(FileDownloaderTest, TheTokenIsNotForwardedOnARedirectToAnotherOrigin) {
    testsupport::ScopedEnvironment env({{"REGISTRY_URL", server.baseURL()}, {"HF_TOKEN", "tok"}});
    const auto elsewhere = "http://localhost:" + std::to_string(server.port()) + "/cdn/f.bin";
    server.enqueue(Reply::withStatus(302, "", {{"Location", elsewhere}}));
    server.setHandler(serveFile("payload", "\"v1\""));
    EXPECT_EQ(ensure({"f.bin", 7}), Outcome::downloaded);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].target, "/cdn/f.bin");
    EXPECT_FALSE(requests[1].header("Authorization").has_value());
    EXPECT_TRUE(log.contains("Not forwarding the hub token on a redirect"));
}

TEST_F(FileDownloaderTest, PlainHttpProxyCarriesAbsoluteFormRequestsWithoutTheToken) {
    // The fixture server plays the proxy here. The registry host ends in `.invalid`, which never
    // resolves, so the download can only succeed if the request goes to the proxy.
    testsupport::ScopedEnvironment env(
        {{"REGISTRY_URL", "http://models.invalid"}, {"HF_TOKEN", "tok"}, {"http_proxy", server.baseURL()}});
    // Built after the environment is set, because the configuration takes its proxy from there.
    session = HFClient::makeSessionConfiguration();
    server.setHandler(serveFile("payload", "\"v1\""));
    EXPECT_EQ(ensure({"f.bin", 7}), Outcome::downloaded);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy needs the full address in the request line to know where to forward; a direct
    // request would carry the path alone.
    EXPECT_EQ(requests[0].target, "http://models.invalid/Marrowfield/x/resolve/main/f.bin");
    // Over plain HTTP the proxy could read the token, so it is withheld and the log says so.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_TRUE(log.contains("Not sending the hub token to http://models.invalid"));
}

// For https the client first asks the proxy for a tunnel to host and port, 443 being the scheme's
// default. The server refuses with 403, so the download must throw, and the CONNECT has to remain
// the sole request: nothing may go out around the tunnel.
TEST_F(FileDownloaderTest, HttpsGoesThroughTheProxyTunnel) {
    testsupport::ScopedEnvironment env({{"REGISTRY_URL", "https://models.invalid"}, {"https_proxy", server.baseURL()}});
    session = HFClient::makeSessionConfiguration();
    server.setHandler([](const auto&) { return Reply::withStatus(403, "no tunnels here"); });
    EXPECT_ANY_THROW(FileDownloader::download(
        [&] {
            // Built by hand because `requestFor` would use the loopback server's address.
            platform::HttpRequest request;
            request.url = "https://models.invalid/Marrowfield/x/resolve/main/f.bin";
            return request;
        }(),
        "f.bin", 7, partial(), {}, 1, 1.0, config, session));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, "models.invalid:443");
}

// The offline check comes before the partial file is considered: the same complete file that is
// moved into place when online stays where it is. Empty files need no network, so they are still
// created and then found as usual.
TEST_F(FileDownloaderTest, OfflineModeMakesNoConnectionAndNamesTheOperation) {
    HFClient::setOfflineMode(true);
    writePartial(patterned(100), "\"v1\"");  // complete, yet not even looked at
    EXPECT_THAT(
        [&] {
            ensure({"f.bin", 100});
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled,
                                  WhatIs("Sonwright offline mode: download(f.bin) blocked")));
    EXPECT_THAT([&] { FileDownloader::fetchData(server.baseURL() + "/x", "config.json", 4, 1.0, session); },
                ThrowsMessage<DownloadError>("Sonwright offline mode: fetchFile(config.json) blocked"));
    EXPECT_EQ(ensure({"other/empty.bin", 0}), Outcome::createdEmpty);
    EXPECT_EQ(ensure({"other/empty.bin", 0}), Outcome::alreadyPresent);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_TRUE(fs::exists(partial()));
}

// All 100 listed bytes are there, so the file just has to be renamed. Asking to resume at byte 100
// would start past the end and get a 416, throwing away a finished download.
TEST_F(FileDownloaderTest, ACompletePartialFileIsMovedIntoPlaceWithoutARequest) {
    const auto content = patterned(100);
    writePartial(content, "\"v1\"");
    EXPECT_EQ(ensure({"f.bin", 100}), Outcome::downloaded);
    EXPECT_EQ(testsupport::readFile(destination()), content);
    EXPECT_TRUE(sideFilesGone());
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A weak tag promises equivalent content, not identical bytes, so it cannot vouch for joining two
// halves of a file. The order is a strong ETag, then Last-Modified, then no validator, in which
// case the partial file cannot be resumed.
TEST_F(FileDownloaderTest, WeakTagsFallBackToLastModified) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> validator;
    };
    const Case cases[] = {
        {{{"ETag", "W/\"weak\""}, {"Last-Modified", "Tue, 14 Jul 2026 03:33:20 GMT"}}, "Tue, 14 Jul 2026 03:33:20 GMT"},
        {{{"ETag", "W/\"weak\""}}, std::nullopt},
        {{{"ETag", "\"strong\""}}, "\"strong\""},
    };
    for (const auto& c : cases) {
        platform::HttpResponse response;
        for (const auto& [name, value] : c.headers) response.headers.add(name, value);
        EXPECT_EQ(FileDownloader::resumeValidator(response), c.validator);
    }
}

TEST_F(FileDownloaderTest, FetchDataReturnsTheBodyAndRetriesEmptyOnes) {
    server.enqueue(Reply::ok("{\"a\":1}"));
    EXPECT_EQ(FileDownloader::fetchData(server.baseURL() + "/c.json", "c.json", 4, 1.0, session), "{\"a\":1}");
    // Replaces the default answer for what follows; the queued reply above has been used up.
    server.setHandler([](const auto&) { return Reply::ok(""); });
    EXPECT_THAT([&] { FileDownloader::fetchData(server.baseURL() + "/e.json", "e.json", 4, 1.0, session); },
                ThrowsKind<DownloadError>(DownloadError::Kind::invalidArtifact, ErrorProperty(&DownloadError::detail, "empty file")));
    // One request for the good body plus four for the empty one.
    EXPECT_EQ(server.requests().size(), 5u);
    // The wait doubles from the base of 1.0 and falls between attempts, so four attempts give
    // three waits and none after the last.
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{1, 2, 4}));
}

// The stop is already requested when `download` is called. Four attempts are allowed, yet
// cancellation must end the call before the first connection.
TEST_F(FileDownloaderTest, ACallerStoppedBeforeTheTransferMakesNoRequest) {
    const std::stop_source stop = testsupport::newStopSource(true);
    EXPECT_THROW(FileDownloader::download(requestFor("f.bin"), "f.bin", 7, partial(), {}, 4, 1.0, config, session,
                                          stop.get_token()),
                 sonwright::CancellationError);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(FileDownloaderTest, RecoveringBlockedPathsReplacesAFileWhereAFolderBelongs) {
    fs::create_directories(dir / "models");
    std::ofstream(dir / "models" / "sub") << "stray";
    // Passing `models` as the recovery root allows a file below it to be removed when it stands
    // where a folder is needed: `sub` gives way to `sub/deeper`.
    EXPECT_EQ(FileDownloader::ensure({"sub/deeper/e.bin", 0}, repo, destination("sub/deeper/e.bin"), "main", dir / "models",
                                     config, session),
              Outcome::createdEmpty);
    EXPECT_TRUE(fs::is_directory(dir / "models" / "sub" / "deeper"));
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (dir / "models" / "sub").string()));
    // A file at the recovery root itself is the caller's and stays.
    std::ofstream(dir / "root-file") << "keep";
    EXPECT_THROW(FileDownloader::ensure({"e.bin", 0}, repo, dir / "root-file" / "e.bin", "main", dir / "root-file",
                                        config, session),
                 DownloadError);
    EXPECT_EQ(testsupport::readFile(dir / "root-file"), "keep");
    // Without recovery a file in the way is an error naming the entry, not the cache's path.
    EXPECT_THAT(
        [&] {
            // The first part of this test left `sub/deeper/e.bin` as an empty file, which now
            // stands where a folder would be needed for `x`.
            FileDownloader::ensure({"sub/deeper/e.bin/x", 0}, repo, destination("sub/deeper/e.bin/x"), "main",
                                   std::nullopt, config, session);
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::cannotStore, ErrorProperty(&DownloadError::path, "sub/deeper/e.bin/x"),
                                  WhatIs(Not(HasSubstr(dir.path().string())))));
}

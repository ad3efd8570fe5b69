// The streaming transfer behind FileDownloader::streamDownload, driven through that operation.
#include "sonwright/download/StreamingDownloadDelegate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/URLError.hpp"
#include "sonwright/download/FileDownloader.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::Throws;
using testsupport::ErrorProperty;

namespace fs = std::filesystem;
using sonwright::FileDownloader;
using testsupport::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

namespace {

// Keeps what the two callbacks report, progress pairs and status codes, for the tests to read
// back. GoogleTest builds a new fixture per test, so both lists start empty; a test that streams
// several times clears progress between transfers.
class StreamingDownloadDelegateTest : public ::testing::Test {
protected:
    platform::HttpResponse stream(std::int64_t resumeOffset, const fs::path& target, std::stop_token stop = {}) {
        platform::HttpRequest request;
        request.url = server.baseURL() + "/f.bin";
        return FileDownloader::streamDownload(
            request, target, resumeOffset, expectedSize, "f.bin", 0, 0.0, platform::HttpSessionConfiguration{},
            [this](std::int64_t written, std::int64_t expected) { progress.emplace_back(written, expected); },
            [this](const platform::HttpResponse& response) {
                responses.push_back(response.statusCode);
                fileExistedAtResponse = fs::exists(partial);
                return true;
            },
            stop);
    }

    LoopbackHttpServer server;
    testsupport::TemporaryDirectory dir;
    testsupport::LogCapture log;
    fs::path partial = dir / "f.bin.partial";
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<int> responses;
    bool fileExistedAtResponse = false;
    std::int64_t expectedSize = 0;  // the listed size; 0: none
};

}  // namespace

TEST_F(StreamingDownloadDelegateTest, ANon2xxAnswerIsReturnedWithoutTouchingTheFile) {
    // A 404 still reaches the response callback, but its body is neither counted as progress nor
    // written to disk.
    server.enqueue(Reply::withStatus(404, "not here"));
    const auto response = stream(0, partial);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(responses, std::vector<int>{404});
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(progress.empty());
}

TEST_F(StreamingDownloadDelegateTest, PartialAnswersAppendAndFullAnswersStartOver) {
    // Ten bytes on disk match the resume offset of 10 and the start of the answered range.
    std::ofstream(partial, std::ios::binary) << "0123456789";
    server.enqueue(Reply::withStatus(206, "abcdef", {{"Content-Range", "bytes 10-15/1000"}}));
    stream(10, partial);
    EXPECT_EQ(testsupport::readFile(partial), "0123456789abcdef");
    ASSERT_FALSE(progress.empty());
    // Progress counts from the start of the file, not of this transfer: 10 bytes kept plus 6
    // received make 16. The total of 1000 comes from Content-Range.
    EXPECT_EQ(progress.front().first, 16);
    EXPECT_EQ(progress.front().second, 1000);

    progress.clear();
    // The asterisk means that the server does not know the total, so the expected size has to be
    // derived: 16 + 4 = 20.
    server.enqueue(Reply::withStatus(206, "ghij", {{"Content-Range", "bytes 16-19/*"}}));
    stream(16, partial);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{20, 20}));  // offset + content length

    progress.clear();
    // A 200 in reply to a resume carries the whole file. The 20 bytes on disk must go, or "fresh"
    // would land behind them, and the count restarts at 0.
    server.enqueue(Reply::ok("fresh"));
    stream(20, partial);
    EXPECT_EQ(testsupport::readFile(partial), "fresh");
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{5, 5}));
}

TEST_F(StreamingDownloadDelegateTest, AWriteFailureIsReportedInsteadOfTheCancellation) {
    // The full device accepts the open and the seek, then refuses every byte.
    auto reply = Reply::withStatus(206, std::string(100'000, 'x'), {{"Content-Range", "bytes 0-99999/100000"}});
    server.enqueue(reply);
    // Expecting the system error pins the cause: a cancelled URLError, as a caller's stop gives,
    // would hide that the disk was full.
    EXPECT_THAT([&] { stream(0, "/dev/full"); },
                Throws<std::system_error>(ErrorProperty(&std::system_error::code, std::errc::no_space_on_device)));
}

TEST_F(StreamingDownloadDelegateTest, ACallerStopEndsARunningTransferAtOnce) {
    auto hold = Reply::ok(std::string(1000, 'x'));
    // The server sends 10 bytes and then holds the rest back for ten seconds, so the transfer is
    // still open when the stop arrives.
    hold.pauses = {{10, std::chrono::milliseconds(10'000)}};
    server.enqueue(hold);
    std::stop_source stop;
    std::promise<void> started;
    auto startedFuture = started.get_future();
    platform::HttpRequest request;
    request.url = server.baseURL() + "/f.bin";
    // The async policy forces a thread of its own. A deferred call would not start before get(),
    // and the wait on startedFuture would block forever.
    auto running = std::async(std::launch::async, [&] {
        return FileDownloader::streamDownload(
            request, partial, 0, 0, "f.bin", 0, 0.0, platform::HttpSessionConfiguration{},
            [&, once = false](std::int64_t, std::int64_t) mutable {
                // A second set_value on the same promise throws, hence the flag for later progress
                // reports.
                if (!once) started.set_value();
                once = true;
            },
            {}, stop.get_token());
    });
    // Waiting for the first progress report makes sure that the stop hits a running transfer, not
    // one yet to begin.
    startedFuture.wait();
    stop.request_stop();
    EXPECT_THAT([&] { running.get(); }, Throws<platform::URLError>(ErrorProperty(&platform::URLError::code,
                                                                                 platform::URLError::Code::cancelled)));
    // The 10 bytes received before the pause stay on disk: cancelling does not delete the partial
    // file.
    EXPECT_EQ(fs::file_size(partial), 10u);
}

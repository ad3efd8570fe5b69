/*
 * Runs HttpTransfer against a loopback server whose replies are queued in order or made by a
 * handler. The tests follow redirects, cut connections, refuse them and cancel a transfer, and
 * check which URLError comes out and what its text reveals. A transfer is built from a request,
 * options and callbacks, and does its work inside perform, which blocks until the answer or the
 * error.
 */
#include "platform/HttpTransfer.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/LoopbackHttpServer.hpp"
#include "support/ThrowsKind.hpp"

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

using platform::HttpTransfer;
using platform::URLError;
using testsupport::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using testing::Throws;
using testsupport::ErrorProperty;

namespace {

// The ten-second limit keeps a stuck transfer from hanging the test run.
platform::HttpRequest get(const std::string& url) {
    platform::HttpRequest request;
    request.url = url;
    request.timeoutInterval = std::chrono::duration<double>(10.0);
    return request;
}

}  // namespace

TEST(HttpTransfer, DeliversTheHeadBeforeTheBodyAndReturnsTheFinalAnswer) {
    LoopbackHttpServer server;
    // Replies are served in the order queued: the 301 answers /start and the 200 answers /moved.
    server.enqueue(Reply::withStatus(301, "", {{"Location", "/moved"}}));
    server.enqueue(Reply::ok("hello", {{"X-Thing", "1"}}));
    std::string body;
    std::vector<int> heads;
    HttpTransfer transfer(get(server.baseURL() + "/start"), {},
                          {[&](const platform::HttpResponse& r) {
                               // Answers true only while no body bytes have arrived, which ties
                               // the result to the head coming first.
                               heads.push_back(r.statusCode);
                               return body.empty();
                           },
                           [&](const char* data, std::size_t size) {
                               body.append(data, size);
                               return true;
                           },
                           {}});
    const auto response = transfer.perform();
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.headers.value("x-thing"), "1");
    EXPECT_EQ(response.expectedContentLength, 5);
    // The address is the one that finally answered, not the one requested.
    EXPECT_EQ(response.url, server.baseURL() + "/moved");
    // The 301 never reaches the head callback; only the final status does.
    EXPECT_EQ(heads, std::vector<int>{200});
    EXPECT_EQ(body, "hello");
}

TEST(HttpTransfer, RedirectLoopsEndWithTooManyRedirects) {
    LoopbackHttpServer server;
    server.setHandler([](const auto&) { return Reply::withStatus(302, "", {{"Location", "/again"}}); });
    // The 3 is the redirect limit. The first request and three followed redirects make the four
    // requests counted below; the fourth 302 raises the error.
    HttpTransfer transfer(get(server.baseURL() + "/again"), {{}, {}, 3}, {});
    EXPECT_THAT([&] { transfer.perform(); },
                Throws<URLError>(ErrorProperty(&URLError::code, URLError::Code::httpTooManyRedirects)));
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpTransfer, ACutConnectionIsALostConnection) {
    LoopbackHttpServer server;
    // Two ways to lose the connection: the first reply stops after 100 bytes of a 1000-byte body,
    // the second closes without sending anything. Both must give the same code.
    auto cut = Reply::ok(std::string(1000, 'x'));
    cut.closeAfterBytes = 100;
    server.enqueue(cut);
    server.enqueue([] {
        Reply silent;
        silent.closeWithoutAnswer = true;
        return silent;
    }());
    for (int i = 0; i < 2; ++i) {
        HttpTransfer transfer(get(server.baseURL() + "/f"), {}, {});
        EXPECT_THAT([&] { transfer.perform(); },
                    Throws<URLError>(ErrorProperty(&URLError::code, URLError::Code::networkConnectionLost)))
            << i;
    }
}

TEST(HttpTransfer, AFailureNamesTheHostAndTheFileItTried) {
    // A port nothing listens on any more: the connection is refused at once.
    const int closedPort = LoopbackHttpServer().port();
    const std::string closedHost = "127.0.0.1:" + std::to_string(closedPort);
    LoopbackHttpServer server;
    auto cut = Reply::ok(std::string(1000, 'x'));
    cut.closeAfterBytes = 100;
    server.enqueue(cut);
    const std::string liveHost = "127.0.0.1:" + std::to_string(server.port());
    // The named text keeps host, port and path only. The query of the first address and the user
    // and password of the second must not show, so the full stop follows the path directly.
    const struct {
        std::string url;
        URLError::Code code;
        std::string named;
    } cases[] = {
        {"http://" + closedHost + "/org/vad-coreml/resolve/main/config.json?download=true",
         URLError::Code::cannotConnectToHost, "Tried host " + closedHost + ", file /org/vad-coreml/resolve/main/config.json."},
        {"http://reader:secret@" + closedHost + "/api/models/org/vad", URLError::Code::cannotConnectToHost,
         "Tried host " + closedHost + ", file /api/models/org/vad."},
        {"http://" + liveHost + "/weights.bin", URLError::Code::networkConnectionLost,
         "Tried host " + liveHost + ", file /weights.bin."},
    };
    // Only the last case reaches the live server, so one queued reply is enough.
    for (const auto& c : cases) {
        HttpTransfer transfer(get(c.url), {}, {});
        // The password must be missing from the message and from failingURL alike.
        EXPECT_THAT([&] { transfer.perform(); },
                    Throws<URLError>(AllOf(ErrorProperty(&URLError::code, c.code),
                                           testsupport::WhatIs(AllOf(HasSubstr(c.named), Not(HasSubstr("secret")))),
                                           ErrorProperty(&URLError::failingURL, Not(HasSubstr("secret"))))))
            << c.url;
    }
    // Without an address the message is the standard description alone.
    EXPECT_STREQ(URLError(URLError::Code::timedOut).what(), "The request timed out.");
}

TEST(HttpTransfer, CancelFromAnotherThreadEndsAWaitingTransfer) {
    LoopbackHttpServer server;
    auto hold = Reply::ok("x");
    // Held long enough that no answer can arrive before the cancel.
    hold.delayBeforeHead = std::chrono::milliseconds(10'000);
    server.enqueue(hold);
    HttpTransfer transfer(get(server.baseURL() + "/slow"), {}, {});
    auto running = std::async(std::launch::async, [&] { return transfer.perform(); });
    // This may run before the other thread has entered perform, so a cancel must also hold for a
    // transfer that has not started yet.
    transfer.cancel();
    EXPECT_THAT([&] { running.get(); }, Throws<URLError>(ErrorProperty(&URLError::code, URLError::Code::cancelled)));
}

TEST(HttpTransfer, ResolvesRelativeRedirectTargets) {
    // "../c" is taken relative to the folder /a/, giving /c, and the base's query is dropped. An
    // absolute target replaces the whole address.
    EXPECT_EQ(HttpTransfer::resolve("http://h:1/a/b?x", "../c"), "http://h:1/c");
    EXPECT_EQ(HttpTransfer::resolve("http://h:1/a/b", "https://o/p"), "https://o/p");
}

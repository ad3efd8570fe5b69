#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for every network test.
//
// Each request is recorded, then answered by the next queued Reply (or the handler once the
// queue is empty; 404 without one). A reply plays a status, headers and a body, optionally
// with pauses at given byte offsets, a cut connection after N body bytes, a delay before the
// head, a silent hold before closing (to make a client's stall watchdog fire), or a chunked
// body that repeats without end (to show that a client stops on its own). Requests
// in absolute form (through a proxy) and CONNECT requests are recorded like any other.
// Every answer closes its connection. Waits end at once when the server is destroyed.
// Thread safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;  // as sent: "/path", "http://host/path" or "host:443"
        std::vector<std::pair<std::string, std::string>> headers;

        std::optional<std::string> header(std::string_view name) const;
        // The path of the target, also for absolute-form targets.
        std::string path() const;
    };

    struct Pause {
        std::size_t atByte;
        std::chrono::milliseconds duration;
    };

    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
        bool addContentLength = true;  // Content-Length of the whole body, unless a header gives one
        std::vector<Pause> pauses;
        std::optional<std::size_t> closeAfterBytes;  // cut after this many body bytes
        std::chrono::milliseconds delayBeforeHead{0};
        std::chrono::milliseconds holdBeforeClose{0};  // silent, after the last byte sent
        bool closeWithoutAnswer = false;
        // "Transfer-Encoding: chunked", then the body (64 KiB of "x" when empty) as one chunk
        // after another until the client goes away; no Content-Length is sent.
        bool endlessChunkedBody = false;

        static Reply ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
        static Reply withStatus(int status, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {});
    };

    using Handler = std::function<Reply(const Request&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    void enqueue(Reply reply);
    void setHandler(Handler handler);

    std::vector<Request> requests() const;
    std::size_t connectionCount() const { return connections_.load(); }
    // Body bytes sent so far over all answers (chunk framing not counted).
    std::size_t bodyBytesSent() const { return bodyBytesSent_.load(); }

private:
    void acceptLoop();
    void serve(int socket);
    void play(int socket, const Reply& reply);
    void playEndlessChunks(int socket, const Reply& reply);
    // False when the server is stopping.
    bool waitFor(std::chrono::milliseconds duration);
    Reply replyFor(const Request& request);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> bodyBytesSent_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Reply> queue_;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<int> openSockets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testsupport

/*
 * Plays scripted HTTP answers on the loopback, with one thread that accepts connections and a
 * further thread for each connection. A connection carries one request: serve reads and parses the
 * head, replyFor records it and picks the answer, and play sends that answer with its pauses and
 * cuts. One mutex guards the reply queue, the handler, the recorded requests, the open sockets and
 * the worker list, while the counters and the stop flag are atomic. Destruction sets the flag,
 * shuts the sockets down and wakes the waits, so that blocked threads return and can be joined.
 */
#include "support/LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace testsupport {
namespace {

// Header names compare without regard to case. The casts are needed because std::tolower is
// undefined for the negative values a plain char can hold.
bool namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Repeats until the whole range is out, since send may take only part of it. MSG_NOSIGNAL turns a
// write to a connection the client has closed into an error return; otherwise SIGPIPE could end
// the test process.
bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const auto sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers) {
        if (namesEqual(fieldName, name)) return value;
    }
    return std::nullopt;
}

std::string LoopbackHttpServer::Request::path() const {
    const auto scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    const auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::ok(std::string body,
                                                        std::vector<std::pair<std::string, std::string>> headers) {
    return withStatus(200, std::move(body), std::move(headers));
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::withStatus(
    int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::make_shared<const std::string>(std::move(body));
    return reply;
}

LoopbackHttpServer::LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on the loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The flag is set before the open sockets are walked. acceptLoop checks it under the same
    // mutex, so a connection accepted meanwhile is either listed and shut down here, or closed
    // there.
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (int socket : openSockets_) ::shutdown(socket, SHUT_RDWR);
    }
    // The mutex was taken after the flag was set, so a waiter has either seen the flag or is
    // already asleep, and this notification cannot be missed.
    wake_.notify_all();
    // The acceptor is joined first because it adds to workers_. The workers are then joined
    // without the mutex, which serve takes once more before its thread ends.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackHttpServer::waitFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The mutex is released during the sleep, so a paused answer does not hold up the other
    // connections.
    return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_.load()) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR) continue;
            return;
        }
        connections_.fetch_add(1);
        int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        if (stopping_.load()) {
            ::close(socket);
            return;
        }
        openSockets_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

LoopbackHttpServer::Reply LoopbackHttpServer::replyFor(const Request& request) {
    std::lock_guard lock(mutex_);
    // Recorded before anything is sent, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(request);
    if (!queue_.empty()) {
        auto reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    // The handler runs with mutex_ held. Its calls therefore come one at a time, and it must not
    // call enqueue, setHandler or requests, which would lock the same non-recursive mutex again.
    if (handler_) return handler_(request);
    return Reply::withStatus(404, "not found");
}

void LoopbackHttpServer::serve(int socket) {
    std::string head;
    char buffer[4096];
    // A head that the client cuts off, or that has no blank line once 65,536 bytes are in, is
    // neither recorded nor answered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const auto received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) break;
        head.append(buffer, static_cast<std::size_t>(received));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        Request request;
        std::string_view text(head);
        text = text.substr(0, text.find("\r\n\r\n"));
        const auto lineEnd = text.find("\r\n");
        const auto requestLine = text.substr(0, lineEnd);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from 4 on.
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = std::string(requestLine.substr(0, firstSpace));
        request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        auto rest = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            const auto line = rest.substr(0, end);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            }
            if (end == std::string_view::npos) break;
            rest = rest.substr(end + 2);
        }
        play(socket, replyFor(request));
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before the close, because the system may reuse the number at once and the
        // destructor would then shut down an unrelated descriptor.
        std::erase(openSockets_, socket);
    }
    ::close(socket);
}

void LoopbackHttpServer::play(int socket, const Reply& reply) {
    // The delay comes first, so it also holds back a close without an answer and an endless body.
    if (reply.delayBeforeHead.count() > 0 && !waitFor(reply.delayBeforeHead)) return;
    if (reply.closeWithoutAnswer) return;
    if (reply.endlessChunkedBody) return playEndlessChunks(socket, reply);
    const std::string& body = reply.body ? *reply.body : std::string();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || namesEqual(name, "Content-Length");
    }
    if (reply.addContentLength && !hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(socket, head.data(), head.size())) return;

    // With a body of 10 bytes, a cut after 6 and pauses at 4 and 8, bytes 0 to 3 go out, then
    // comes the first wait, then bytes 4 and 5, then the second wait with nothing left to send.
    // The default Content-Length still says 10, so the client sees a cut answer.
    const std::size_t limit = std::min(body.size(), reply.closeAfterBytes.value_or(body.size()));
    auto pauses = reply.pauses;
    std::sort(pauses.begin(), pauses.end(), [](const Pause& a, const Pause& b) { return a.atByte < b.atByte; });
    const auto sendBody = [&](std::size_t from, std::size_t to) {
        if (!sendAll(socket, body.data() + from, to - from)) return false;
        bodyBytesSent_.fetch_add(to - from);
        return true;
    };
    std::size_t offset = 0;
    for (const auto& pause : pauses) {
        const auto until = std::min(pause.atByte, limit);
        if (until > offset) {
            if (!sendBody(offset, until)) return;
            offset = until;
        }
        if (!waitFor(pause.duration)) return;
    }
    if (limit > offset && !sendBody(offset, limit)) return;
    if (reply.holdBeforeClose.count() > 0) waitFor(reply.holdBeforeClose);
}

// Pauses, the cut, the hold before closing and addContentLength play no part in this kind of
// answer.
void LoopbackHttpServer::playEndlessChunks(int socket, const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!sendAll(socket, head.data(), head.size())) return;
    const std::string payload = reply.body && !reply.body->empty() ? *reply.body : std::string(64 * 1024, 'x');
    char size[32];
    const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    // The size line is in hexadecimal, so 65,536 payload bytes start with "10000". The zero-size
    // chunk that would end the body is never sent.
    const std::string chunk = std::string(size, static_cast<std::size_t>(sizeLength)) + payload + "\r\n";
    // Ends when the client closes the connection (the send fails) or the server stops.
    while (!stopping_.load()) {
        if (!sendAll(socket, chunk.data(), chunk.size())) return;
        bodyBytesSent_.fetch_add(payload.size());
    }
}

}  // namespace testsupport

#pragma once
// One HTTP transfer on libcurl: one easy handle, run on the calling thread, cancellable from
// any thread at once.
//
// The head of the final answer goes to onResponse before any body byte; the body goes to
// onData block by block and is never held here. Redirects are followed by the transfer
// itself, with onRedirect deciding what the next request carries. The only time limit is an
// idle one (request.timeoutInterval without any byte), never one on the whole transfer, so
// large files are not cut off. Proxies come only from the configuration: curl's own proxy
// environment lookup is switched off.
//
// A transfer object runs once. perform() is called from one thread; cancel() may be called
// from any thread, before or during perform().

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/HttpMessage.hpp"
#include "platform/URLError.hpp"

namespace platform {

struct ProxyServer {
    std::string host;
    int port = 0;
    bool operator==(const ProxyServer&) const = default;
};

// What every transfer of one session shares.
struct HttpSessionConfiguration {
    std::optional<ProxyServer> httpsProxy;  // for https addresses (tunnelled with CONNECT)
    std::optional<ProxyServer> httpProxy;   // for http addresses
    int maximumRedirects = 16;
    bool operator==(const HttpSessionConfiguration&) const = default;
};

class HttpTransfer {
public:
    struct Handlers {
        // The final answer's head. Returning false refuses the body: the transfer ends with
        // URLError cancelled.
        std::function<bool(const HttpResponse&)> onResponse;
        // One block of the final body. Returning false stops the transfer (cancelled).
        std::function<bool(const char* data, std::size_t size)> onData;
        // Before a redirect is followed: may change the next request's headers.
        std::function<void(const HttpResponse& redirect, HttpRequest& next)> onRedirect;
    };

    HttpTransfer(HttpRequest request, HttpSessionConfiguration configuration, Handlers handlers);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Returns the final response once its whole body has been delivered, whatever its status.
    // Throws URLError when no complete answer arrived (cancelled, idle timeout, connection
    // lost, ...).
    HttpResponse perform();

    // Ends the transfer as soon as possible with URLError cancelled.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // Resolves `reference` (absolute or relative) against `base`; nullopt when impossible.
    static std::optional<std::string> resolve(const std::string& base, const std::string& reference);

private:
    struct Hop;
    HttpResponse performHop(void* easy, void* multi, HttpRequest& request, bool& redirected, std::string& location);

    HttpRequest request_;
    HttpSessionConfiguration configuration_;
    Handlers handlers_;
    std::atomic<bool> cancelled_{false};
    std::mutex wakeMutex_;
    void* multi_ = nullptr;  // CURLM*, set while a hop runs
};

}  // namespace platform

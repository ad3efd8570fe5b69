#pragma once
// The conventions every model hub request follows: the shared session configuration (with
// the proxies of ModelRegistry), the process-wide offline switch, the access token and the
// "Authorization" header built from it, the server's Retry-After hint, "Link" paging, and
// recognising markup served where JSON or model data was expected.
//
// The token is sent only where it cannot leak: over https, or over plain http to the
// loopback; never to another host on a redirect. A redirect to another https host (the hub's
// file storage) withholds it with an info line; a hop that leaves https, with a warning.
// Everything here is safe from any thread; the offline switch is configuration, set before
// hub traffic starts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/HttpMessage.hpp"
#include "platform/HttpTransfer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct HFClient {
    // The shared hub session: built on first use, reading the proxy environment then only.
    static const platform::HttpSessionConfiguration& session();
    // A session configuration from the proxy environment as it is now.
    static platform::HttpSessionConfiguration makeSessionConfiguration();

    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN; the first present
    // wins as stored (an empty one ends the search).
    static std::optional<std::string> huggingFaceToken();
    // Sets "Authorization: Bearer <token>" on `request` when a token is set and its address is
    // https or loopback http; otherwise withholds it with a warning.
    static void authorize(platform::HttpRequest& request);
    // For HttpTransfer's redirect handler: drops the token when the next hop leaves the
    // original origin or would carry it in clear.
    static void guardRedirect(std::string_view fromURL, platform::HttpRequest& next);

    // An answer kept in memory.
    struct Body {
        platform::HttpResponse response;
        std::string data;
    };
    // Performs `request` on its own transfer and keeps its body in memory, whatever the
    // status. A body longer than `maxBytes` (announced by Content-Length, or as it arrives)
    // stops the transfer at once with DownloadError::bodyTooLarge naming the address and the
    // limit, so no more than `maxBytes` is ever held. With `hubRedirects`, redirects follow
    // guardRedirect. Throws the transfer's platform::URLError otherwise (cancelled by `stop`).
    static Body fetchIntoMemory(const platform::HttpRequest& request, const platform::HttpSessionConfiguration& session,
                                std::int64_t maxBytes, bool hubRedirects, std::stop_token stop = {});

    // Seconds the server asked to wait ("Retry-After" as a number or an HTTP date), never
    // negative; nothing when absent or malformed.
    static std::optional<double> retryAfter(const platform::HttpResponse& response,
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The target of the link whose relation includes "next" in the "Link" header.
    static std::optional<std::string> nextPageURL(const platform::HttpResponse& response);
    // How much of a body looksLikeHTML and the JSON check read.
    static constexpr std::size_t sniffLength = 512;
    // Whether the first sniffLength bytes begin (after white space) with an HTML or XML document.
    static bool looksLikeHTML(std::string_view data);
    // Throws DownloadError::htmlErrorResponse when the body begins with "<".
    static void validateJSONResponse(std::string_view data, std::string_view path);

    static const AppLogger& logger();
};

}  // namespace sonwright

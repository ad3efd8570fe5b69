/*
 * Performs an HTTP request with libcurl on the calling thread and hands the answer to the handlers
 * as it arrives. perform() loops over redirect hops; performHop() configures the handle, drives it
 * until it finishes or is cancelled, and turns the outcome into a response or a URLError. During a
 * hop, libcurl calls back into Hop, which parses the head, reports it, and then passes on the
 * body. cancel() may come from another thread: it sets an atomic flag and wakes the poll through a
 * pointer guarded by a mutex.
 */
#include "platform/HttpTransfer.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "platform/Url.hpp"

namespace platform {
namespace {

// Called from the constructor and also from the static resolve(), which can run before any
// transfer exists.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

URLError::Code codeFor(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return URLError::Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return URLError::Code::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return URLError::Code::timedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return URLError::Code::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return URLError::Code::secureConnectionFailed;
        case CURLE_URL_MALFORMAT: return URLError::Code::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return URLError::Code::unsupportedURL;
        case CURLE_WEIRD_SERVER_REPLY: return URLError::Code::badServerResponse;
        case CURLE_TOO_MANY_REDIRECTS: return URLError::Code::httpTooManyRedirects;
        // These follow from a callback that stopped the transfer, such as onHeader or onBody
        // returning 0.
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR: return URLError::Code::cancelled;
        default: return URLError::Code::unknown;
    }
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Header lines arrive with their line ending, so CR and LF are stripped at the back as well.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The parsing state of one request/answer exchange.
struct HttpTransfer::Hop {
    HttpTransfer* owner = nullptr;
    HttpResponse current;     // head being read
    // Set at the blank line that ends a final head. If it is still false after a successful
    // transfer, performHop() reports badServerResponse.
    bool headComplete = false;
    bool redirected = false;  // the final head is a redirect that will be followed
    bool refused = false;     // a handler said stop
    bool followRedirects = true;

    // libcurl passes one header line per call, without a terminating null. Returning anything but
    // the full length makes it abort the transfer, which is how cancellation and refusal take
    // effect.
    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* context) {
        auto& hop = *static_cast<Hop*>(context);
        const std::size_t length = size * count;
        if (hop.owner->cancelled_.load()) return 0;
        const std::string_view line(buffer, length);
        // A status line starts a new head. Resetting here keeps the fields of an interim answer
        // out of the final one.
        if (line.starts_with("HTTP/")) {
            hop.current.headers = HttpHeaders();
            hop.current.statusCode = 0;
            hop.current.expectedContentLength = -1;
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives
                // 404. Text that is not a number leaves the code at 0.
                const auto codeText = line.substr(space + 1, 3);
                std::from_chars(codeText.data(), codeText.data() + codeText.size(), hop.current.statusCode);
            }
            return length;
        }
        if (trim(line).empty()) {
            // A head with status 100 to 199 is followed by another one, so it neither completes
            // the head nor reaches onResponse.
            if (hop.current.statusCode >= 100 && hop.current.statusCode < 200) return length;  // interim answer
            hop.headComplete = true;
            if (auto lengthText = hop.current.headers.value("Content-Length")) {
                std::int64_t value = -1;
                const auto text = trim(*lengthText);
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
                // The whole text must be a non-negative number. "12x", "-5" or an overflowing
                // value leaves the length at -1, unknown.
                if (error == std::errc() && end == text.data() + text.size() && value >= 0) {
                    hop.current.expectedContentLength = value;
                }
            }
            // A redirect status without a Location has nowhere to go and is delivered to
            // onResponse like an ordinary answer.
            if (hop.followRedirects && isRedirect(hop.current.statusCode) && hop.current.headers.contains("Location")) {
                hop.redirected = true;
                return length;
            }
            if (hop.owner->handlers_.onResponse && !hop.owner->handlers_.onResponse(hop.current)) {
                hop.refused = true;
                return 0;
            }
            return length;
        }
        // Splits at the first colon only, so a value that contains colons stays whole.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            hop.current.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return length;
    }

    static std::size_t onBody(char* buffer, std::size_t size, std::size_t count, void* context) {
        auto& hop = *static_cast<Hop*>(context);
        const std::size_t length = size * count;
        if (hop.owner->cancelled_.load()) return 0;
        // The body of a followed redirect is discarded, but reported as consumed so that the hop
        // ends normally.
        if (hop.redirected) return length;
        if (hop.owner->handlers_.onData && !hop.owner->handlers_.onData(buffer, length)) {
            hop.refused = true;
            return 0;
        }
        return length;
    }
};

HttpTransfer::HttpTransfer(HttpRequest request, HttpSessionConfiguration configuration, Handlers handlers)
    : request_(std::move(request)), configuration_(std::move(configuration)), handlers_(std::move(handlers)) {
    initialiseCurlOnce();
}

HttpTransfer::~HttpTransfer() = default;

// The flag is set before the wake-up, so the loop in performHop() sees it once the poll returns.
// Holding the lock keeps the multi handle alive during the call, because performHop() clears the
// pointer under the same lock before perform() can destroy the handle.
void HttpTransfer::cancel() {
    cancelled_.store(true);
    std::lock_guard lock(wakeMutex_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::optional<std::string> HttpTransfer::resolve(const std::string& base, const std::string& reference) {
    initialiseCurlOnce();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a relative reference on a handle that already holds a URL resolves it against that
    // URL: path /a/b with reference c becomes /a/c. An absolute reference replaces the base.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string result(text);
    // The text was allocated by libcurl and must go back through curl_free, after it has been
    // copied.
    curl_free(text);
    return result;
}

HttpResponse HttpTransfer::perform() {
    // One handle for the whole transfer, redirect hops included.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    // The multi handle holds the connection pool, so keeping it across hops lets a redirect to the
    // same server reuse its connection.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw URLError(URLError::Code::unknown, "cannot create a transfer", request_.url);
    HttpRequest request = request_;
    for (int redirects = 0;; ++redirects) {
        bool redirected = false;
        std::string location;
        auto response = performHop(easy.get(), multi.get(), request, redirected, location);
        if (!redirected) return response;
        // With a limit of 2, the hops at counts 0 and 1 are followed and a third redirect throws.
        // A limit of 0 throws on the first. A negative limit never gets here, because performHop()
        // then returns the redirect itself as the response.
        if (redirects >= configuration_.maximumRedirects) {
            throw URLError(URLError::Code::httpTooManyRedirects, {}, request.url);
        }
        auto next = resolve(request.url, location);
        if (!next) throw URLError(URLError::Code::badServerResponse, "unusable redirect target", request.url);
        HttpRequest following = request;
        following.url = *next;
        if (handlers_.onRedirect) handlers_.onRedirect(response, following);
        request = std::move(following);
    }
}

HttpResponse HttpTransfer::performHop(void* easyHandle, void* multiHandle, HttpRequest& request, bool& redirected,
                                      std::string& location) {
    // A cancel that came before the start, or between two hops, ends the transfer without opening
    // a connection.
    if (cancelled_.load()) throw URLError(URLError::Code::cancelled, {}, request.url);
    CURL* h = static_cast<CURL*>(easyHandle);
    CURLM* multiplexer = static_cast<CURLM*>(multiHandle);
    // Clears the options of the previous hop, including the pointers to its Hop and header list,
    // which no longer exist. Open connections survive a reset.
    curl_easy_reset(h);

    Hop hop;
    hop.owner = this;
    hop.current.url = request.url;
    hop.followRedirects = configuration_.maximumRedirects >= 0;

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    for (const auto& [name, value] : request.headers.fields()) {
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        const auto line = value.empty() ? name + ";" : name + ": " + value;
        headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
    }

    const auto parsed = Url::parse(request.url);
    std::string proxy;  // empty: no proxy, and no lookup of the environment either
    if (parsed) {
        const auto& server = parsed->scheme == "https" ? configuration_.httpsProxy : configuration_.httpProxy;
        if (server) {
            // A colon in the host means an IPv6 literal, which needs brackets so that its last
            // group is not read as the port.
            const bool ipv6 = server->host.find(':') != std::string::npos;
            proxy = "http://" + (ipv6 ? "[" + server->host + "]" : server->host) + ":" + std::to_string(server->port);
        }
    }

    // Rounds up to whole seconds, the unit of the low-speed option, with a minimum of 1 because 0
    // would switch that check off: 0.2 becomes 1 and 2.5 becomes 3.
    const double idleSeconds = std::max(1.0, std::ceil(request.timeoutInterval.count()));
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps the pointer and does not copy the list, so headerList must outlive the
    // transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by perform() instead, which enforces the limit and calls onRedirect
    // between hops.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Without this, the proxy's reply to CONNECT would reach onHeader and be taken for the
    // server's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleSeconds * 1000));
    // Fewer than 1 byte per second over the idle period ends the transfer with a timeout, which
    // codeFor() maps to timedOut.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleSeconds));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

    curl_multi_add_handle(multiplexer, h);
    {
        std::lock_guard lock(wakeMutex_);
        // From here until the pointer is cleared, cancel() can interrupt the poll below.
        multi_ = multiplexer;
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!cancelled_.load()) {
        int running = 0;
        // Runs the Hop callbacks, and through them the handlers, on this thread.
        if (curl_multi_perform(multiplexer, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multiplexer, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        // Sleeps until there is network activity, a wake-up from cancel(), or one second has
        // passed, after which the flag is checked again.
        curl_multi_poll(multiplexer, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard lock(wakeMutex_);
        multi_ = nullptr;
    }
    // The easy handle still points to the local hop and must leave the multi handle before the
    // next hop resets and adds it again.
    curl_multi_remove_handle(multiplexer, h);

    // Checked before the result code, since a callback that returned 0 also surfaces as a libcurl
    // write error.
    if (cancelled_.load() || hop.refused) throw URLError(URLError::Code::cancelled, {}, request.url);
    if (!finished) throw URLError(URLError::Code::unknown, "transfer did not complete", request.url);
    if (result != CURLE_OK) throw URLError(codeFor(result), curl_easy_strerror(result), request.url);
    if (!hop.headComplete) throw URLError(URLError::Code::badServerResponse, {}, request.url);
    redirected = hop.redirected;
    if (redirected) location = hop.current.headers.value("Location").value_or("");
    return hop.current;
}

}  // namespace platform

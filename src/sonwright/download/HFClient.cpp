/*
 * Prepares hub requests and interprets their answers. authorize attaches the token when the
 * address may carry it, fetchIntoMemory runs the transfer and passes redirects through
 * guardRedirect when asked, and a caller then reads the headers with retryAfter and nextPageURL or
 * checks the body with validateJSONResponse. mayCarryToken is the one rule behind both the first
 * request and later hops. The state shared between calls is the offline flag, which is stored and
 * returned here but not enforced, the session configuration built once, and the logger.
 */
#include "sonwright/download/HFClient.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>

#include "platform/Environment.hpp"
#include "platform/URLError.hpp"
#include "platform/Url.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {
namespace {

std::atomic<bool> offline{false};

// The number must span the whole text: "120" gives 120, while "120s" or a date gives nothing,
// which lets retryAfter go on to try the date form. Fractions are accepted too.
std::optional<double> parseWholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan"; the finiteness test keeps them from becoming a wait
    // time.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Reads the fixed English date form of HTTP headers. The POSIX locale keeps day and month names
// independent of the machine's language.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("EEE, dd MMM yyyy HH:mm:ss zzz"), icu::Locale("en_US_POSIX"),
                                 status);
    if (U_FAILURE(status)) return std::nullopt;
    // The format takes ownership of the zone object, so it is not deleted here.
    format.adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
    // Lenient parsing would roll impossible fields over, turning day 32 into a day of the next
    // month instead of failing.
    format.setLenient(false);
    const auto input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    const UDate date = format.parse(input, position);
    // The parse must also end at the end of the input, so a valid date followed by other text is
    // rejected.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    // UDate counts milliseconds since the Unix epoch as a double, hence the milli duration before
    // the cast to clock ticks.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(date)));
}

// Shortens an address for log messages to its origin, leaving path and query out. An address that
// does not parse is logged with its user info removed.
std::string describeOrigin(const std::string& url) {
    if (auto parsed = platform::Url::parse(url)) return parsed->origin();
    return platform::Url::removingUserInfo(url);
}

// An address that did not parse may not carry the token, so callers can pass the result of
// Url::parse unchecked.
bool mayCarryToken(const std::optional<platform::Url>& url) {
    if (!url) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && platform::Url::isLoopbackHost(url->host);
}

}  // namespace

const AppLogger& HFClient::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

platform::HttpSessionConfiguration HFClient::makeSessionConfiguration() {
    platform::HttpSessionConfiguration configuration;
    if (const auto proxies = ModelRegistry::configureProxySettings()) {
        if (proxies->https) configuration.httpsProxy = platform::ProxyServer{proxies->https->host, proxies->https->port};
        if (proxies->http) configuration.httpProxy = platform::ProxyServer{proxies->http->host, proxies->http->port};
    }
    return configuration;
}

const platform::HttpSessionConfiguration& HFClient::session() {
    // Initialised once even when several threads arrive together. Later changes to the proxy
    // environment do not reach it; makeSessionConfiguration gives a fresh reading.
    static const platform::HttpSessionConfiguration shared = makeSessionConfiguration();
    return shared;
}

bool HFClient::offlineMode() { return offline.load(); }

void HFClient::setOfflineMode(bool value) { offline.store(value); }

std::optional<std::string> HFClient::huggingFaceToken() {
    return platform::Environment::firstPresent({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"});
}

void HFClient::authorize(platform::HttpRequest& request) {
    const auto token = huggingFaceToken();
    // Without a token the request goes out anonymously, and its headers are left as the caller set
    // them.
    if (!token) return;
    const auto url = platform::Url::parse(request.url);
    if (!mayCarryToken(url)) {
        logger().warning("Not sending the hub token to " + describeOrigin(request.url) +
                         ": plain http to a host other than the loopback would expose it");
        return;
    }
    request.headers.set("Authorization", "Bearer " + *token);
}

void HFClient::guardRedirect(std::string_view fromURL, platform::HttpRequest& next) {
    // A request without the header has nothing to protect, so ordinary redirects pass without a
    // log line.
    if (!next.headers.contains("Authorization")) return;
    const auto from = platform::Url::parse(fromURL);
    const auto to = platform::Url::parse(next.url);
    const bool sameOrigin = from && to && from->origin() == to->origin();
    // Both conditions are needed: an unchanged origin that is plain http to a remote host still
    // loses the header. An address that fails to parse on either side makes sameOrigin false.
    if (sameOrigin && mayCarryToken(to)) return;
    next.headers.remove("Authorization");
    const auto message = "Not forwarding the hub token on a redirect from " + describeOrigin(std::string(fromURL)) +
                         " to " + describeOrigin(next.url) + ": the token is only sent to the host it was meant for";
    // The hub sends every large file to its storage host: an https hop elsewhere is routine
    // and the token simply stays behind. A hop that leaves https is worth a warning.
    const bool downgrade = !to || !from || (from->scheme == "https" && to->scheme != "https") || !mayCarryToken(to);
    // The scheme test is separate from mayCarryToken because a hop from https to http on the
    // loopback passes the latter, yet it leaves https and is a warning. A hop from loopback http
    // to https elsewhere is an info line.
    if (downgrade) {
        logger().warning(message);
    } else {
        logger().info(message);
    }
}

HFClient::Body HFClient::fetchIntoMemory(const platform::HttpRequest& request,
                                         const platform::HttpSessionConfiguration& session, std::int64_t maxBytes,
                                         bool hubRedirects, std::stop_token stop) {
    Body body;
    bool tooLarge = false;
    // The limit is inclusive: a body of exactly maxBytes is accepted.
    const auto fits = [maxBytes](std::int64_t size) { return size <= maxBytes; };
    platform::HttpTransfer::Handlers handlers;
    handlers.onResponse = [&](const platform::HttpResponse& response) {
        // Refusing here ends the transfer before the body is read. A negative length passes, which
        // leaves the limit to onData. tooLarge remembers the reason, since the failure arrives
        // below as a general URLError.
        tooLarge = !fits(response.expectedContentLength);
        return !tooLarge;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        // Checked before appending, so a chunk that would cross the limit is dropped whole: with
        // maxBytes 10 and 8 bytes held, a chunk of 2 is kept and one of 3 stops the transfer.
        tooLarge = !fits(static_cast<std::int64_t>(body.data.size() + size));
        if (tooLarge) return false;
        body.data.append(data, size);
        return true;
    };
    if (hubRedirects) {
        handlers.onRedirect = [](const platform::HttpResponse& redirect, platform::HttpRequest& next) {
            guardRedirect(redirect.url, next);
        };
    }
    platform::HttpTransfer transfer(request, session, std::move(handlers));
    // Declared after transfer and therefore destroyed before it: the destructor unregisters the
    // callback and waits for one running on another thread, so cancel cannot reach a destroyed
    // transfer. If stop was requested already, the callback runs right here, before perform.
    std::stop_callback onStop(stop, [&transfer] { transfer.cancel(); });
    try {
        body.response = transfer.perform();
    } catch (const platform::URLError&) {
        // A requested stop takes precedence over the limit, so a caller that cancelled gets the
        // transfer's own error even if the body had also grown too long.
        if (tooLarge && !stop.stop_requested()) throw DownloadError::bodyTooLarge(request.url, maxBytes);
        throw;
    }
    return body;
}

std::optional<double> HFClient::retryAfter(const platform::HttpResponse& response,
                                           std::chrono::system_clock::time_point now) {
    const auto value = response.headers.value("Retry-After");
    if (!value) return std::nullopt;
    // The number form is tried first, and a negative one becomes 0, meaning retry at once.
    if (const auto seconds = parseWholeNumber(*value)) return std::max(*seconds, 0.0);
    if (const auto date = parseHttpDate(*value)) {
        // A date is turned into a wait relative to now: 30 seconds ahead gives 30, and a date
        // already past gives 0.
        const double seconds = std::chrono::duration<double>(*date - now).count();
        return std::max(seconds, 0.0);
    }
    return std::nullopt;
}

// Walks the header link by link, each being a target in angle brackets followed by parameters up
// to the next comma. For <u1>; rel="prev", <u2>; rel="next" the first pass finds "prev" and moves
// on, and the second returns u2.
std::optional<std::string> HFClient::nextPageURL(const platform::HttpResponse& response) {
    const auto header = response.headers.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (true) {
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const auto target = rest.substr(open + 1, close - open - 1);
        const auto afterTarget = rest.substr(close + 1);
        // The comma is sought after the closing bracket, so commas inside the address do not split
        // a link.
        const auto comma = afterTarget.find(',');
        // Lowercasing makes REL="Next" match as well. The target is cut from the original text and
        // keeps its case.
        const auto parameters = UnicodeText::lowercased(afterTarget.substr(0, comma));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string_view relation = std::string_view(parameters).substr(rel + 4);
            if (const auto semicolon = relation.find(';'); semicolon != std::string_view::npos) {
                relation = relation.substr(0, semicolon);
            }
            relation = UnicodeText::trimmingWhitespaceAndNewlines(relation);
            while (!relation.empty() && relation.front() == '"') relation.remove_prefix(1);
            while (!relation.empty() && relation.back() == '"') relation.remove_suffix(1);
            // A relation may hold several names separated by spaces, as in "last next". They are
            // compared whole, so "nextish" does not match.
            std::size_t start = 0;
            while (start <= relation.size()) {
                const auto space = relation.find(' ', start);
                const auto piece = relation.substr(start, space == std::string_view::npos ? space : space - start);
                if (piece == "next") {
                    // A malformed next address ends the search, and to the caller that looks the
                    // same as a last page.
                    if (!platform::Url::isWellFormed(target)) return std::nullopt;
                    return std::string(target);
                }
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = afterTarget.substr(comma + 1);
        if (rest.empty()) return std::nullopt;
    }
}

bool HFClient::looksLikeHTML(std::string_view data) {
    const auto prefix = data.substr(0, std::min(data.size(), sniffLength));
    // The cut at sniffLength can split a multi-byte character, so the prefix is decoded lossily
    // rather than required to be valid.
    const auto text = UnicodeText::decodingLossy(prefix);
    const auto lowered = UnicodeText::lowercased(UnicodeText::trimmingWhitespaceAndNewlines(text));
    return lowered.starts_with("<!doctype html") || lowered.starts_with("<html") || lowered.starts_with("<?xml");
}

void HFClient::validateJSONResponse(std::string_view data, std::string_view path) {
    const auto prefix = data.substr(0, std::min(data.size(), sniffLength));
    // Valid UTF-8 is judged by its first visible character, which is enough because JSON cannot
    // start with "<". An empty body passes here and is left to the parser.
    if (UnicodeText::isValidUTF8(prefix)) {
        const auto trimmed = UnicodeText::trimmingWhitespaceAndNewlines(prefix);
        if (trimmed.starts_with('<')) {
            // The first 100 characters of the markup go into the error to show what the server
            // sent.
            throw DownloadError::htmlErrorResponse(std::string(path), UnicodeText::prefixCharacters(trimmed, 100));
        }
        return;
    }
    // Reached when the prefix is not valid UTF-8, which a cut through a character at its end also
    // causes. No excerpt is given then.
    if (looksLikeHTML(data)) throw DownloadError::htmlErrorResponse(std::string(path), "");
}

}  // namespace sonwright

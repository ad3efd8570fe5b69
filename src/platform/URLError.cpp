/*
 * Builds the message and the stored address of a transport failure. The constructor strips user
 * information from the address first, then describe() joins the standard description, the
 * transport's detail and the address tried into the what() text.
 */
#include "platform/URLError.hpp"

#include "platform/Url.hpp"

namespace platform {
namespace {

std::string describe(URLError::Code code, const std::string& detail, const std::string& url) {
    std::string text = URLError::standardDescription(code);
    if (!detail.empty()) text += " (" + detail + ")";
    if (url.empty()) return text;
    if (const auto parsed = Url::parse(url); parsed && !parsed->host.empty()) {
        const std::size_t end = parsed->rest.find_first_of("?#");
        const std::string path = parsed->rest.substr(0, end);
        // Cutting the scheme off origin() keeps an explicit port and the brackets of an IPv6 host.
        const std::string host = parsed->origin().substr(parsed->scheme.size() + 3);  // past "scheme://"
        text += " Tried host " + host + ", file " + (path.empty() ? "/" : path) + ".";
    } else {
        text += " Tried " + url + ".";
    }
    return text;
}

}  // namespace

// The address is stripped twice because the base class is built before failingURL_, so the message
// cannot read that member.
URLError::URLError(Code code, const std::string& detail, const std::string& url)
    : std::runtime_error(describe(code, detail, Url::removingUserInfo(url))),
      code_(code),
      failingURL_(Url::removingUserInfo(url)) {}

const char* URLError::standardDescription(Code code) {
    switch (code) {
        case Code::cancelled: return "cancelled";
        case Code::badURL: return "unsupported URL";
        case Code::timedOut: return "The request timed out.";
        case Code::unsupportedURL: return "unsupported URL";
        case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
        case Code::cannotConnectToHost: return "Could not connect to the server.";
        case Code::networkConnectionLost: return "The network connection was lost.";
        case Code::dnsLookupFailed: return "A server with the specified hostname could not be found.";
        case Code::httpTooManyRedirects: return "too many HTTP redirects";
        case Code::resourceUnavailable: return "The requested resource is unavailable.";
        case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case Code::badServerResponse: return "The server returned a bad response.";
        case Code::cannotWriteToFile: return "The file could not be written.";
        case Code::secureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
        // Shares the text below with integers cast to Code that match no enumerator.
        case Code::unknown: break;
    }
    return "An unknown error occurred.";
}

}  // namespace platform

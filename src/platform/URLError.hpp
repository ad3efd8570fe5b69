#pragma once
// A failure of the HTTP transport (no usable answer from the server), with the codes of the
// URL loading system the library was designed against, so that retry rules read the same.
// The message names the host and the file of the address tried, when there is one, so that a
// caller who only prints what() can tell which server could not be reached and for what.
// An immutable value; safe to share between threads.

#include <stdexcept>
#include <string>

namespace platform {

class URLError : public std::runtime_error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        cannotWriteToFile = -3003,
        secureConnectionFailed = -1200,
    };

    // `detail` (the transport's own words) is appended to the standard description, then
    // "Tried host <host>, file <path>." for `url` (any "user:password@" left out).
    explicit URLError(Code code, const std::string& detail = {}, const std::string& url = {});

    Code code() const noexcept { return code_; }
    int rawCode() const noexcept { return static_cast<int>(code_); }
    // The address tried, without user information; empty when the error names none.
    const std::string& failingURL() const noexcept { return failingURL_; }

    static const char* standardDescription(Code code);

private:
    Code code_;
    std::string failingURL_;
};

}  // namespace platform

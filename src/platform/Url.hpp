#pragma once
// Address texts: the acceptance rule of the URL parser the library was designed against
// (RFC 3986 characters, well-formed percent escapes), the parts of an absolute address,
// path percent-encoding and the loopback test. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Url {
    std::string scheme;    // lower-cased
    std::string userInfo;  // without the "@"; empty when absent
    std::string host;      // lower-cased; IPv6 without brackets
    std::optional<int> port;
    std::string rest;      // path, query and fragment as written

    // Whether the text is a well-formed address (absolute or relative): only characters
    // allowed in URLs, every "%" followed by two hex digits, not empty.
    static bool isWellFormed(std::string_view text);
    // The parts of an absolute "scheme://authority..." address; nullopt for anything else.
    static std::optional<Url> parse(std::string_view text);
    // Percent-encodes every byte outside the characters allowed in a URL path ("/" stays).
    static std::string percentEncodingPath(std::string_view path);
    // 127.0.0.0/8, ::1 and "localhost".
    static bool isLoopbackHost(std::string_view host);
    // The text with any "user:password@" of its authority removed, for logs.
    static std::string removingUserInfo(std::string_view text);
    // scheme + "://" + host (bracketed when IPv6) + ":" + port when explicit.
    std::string origin() const;
};

}  // namespace platform

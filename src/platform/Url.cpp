/*
 * Checks, splits and rebuilds address texts by scanning characters, without any network access or
 * shared state. parse() accepts only what isWellFormed() accepts, then cuts the text from left to
 * right into scheme, authority and rest, and the authority into user information, host and port.
 * origin() puts scheme, host and port together again. removingUserInfo() works on the raw text
 * instead of on parse(), so it also handles addresses that parse() rejects.
 */
#include "platform/Url.hpp"

#include <charconv>
#include <cstdint>

namespace platform {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "%" is missing here because isWellFormed() checks it together with its two digits.
bool isUrlCharacter(char c) {
    if (isAlnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                                     // unreserved
        case ':': case '/': case '?': case '#': case '[': case ']': case '@':      // gen-delims
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
        case '+': case ',': case ';': case '=':                                     // sub-delims
            return true;
        default: return false;
    }
}

// Narrower than isUrlCharacter(): "?", "#", "[" and "]" are left out, so percentEncodingPath()
// escapes them and they cannot end the path early.
bool isPathCharacter(char c) {
    if (isAlnum(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case '-': case '.': case '/': case ':': case ';': case '=': case '@': case '_': case '~':
            return true;
        default: return false;
    }
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (auto& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

bool Url::isWellFormed(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "a%4" fails here, since 1 + 2 reaches its size
            // of 3.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUrlCharacter(c)) return false;
    }
    return true;
}

std::optional<Url> Url::parse(std::string_view text) {
    if (!isWellFormed(text)) return std::nullopt;
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url url;
    url.scheme = lower(text.substr(0, colon));
    for (char c : url.scheme) {
        if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    auto rest = text.substr(colon + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    // The npos case needs its own branch, because substr() throws when the start lies beyond the
    // end.
    url.rest = authorityEnd == std::string_view::npos ? std::string() : std::string(rest.substr(authorityEnd));
    // The last "@" separates the host, so an earlier one stays part of the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userInfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view portText;
    // The colons of an IPv6 host are not port separators, so the closing bracket ends the host:
    // "[::1]:8080" gives "::1" and "8080". Only a port may follow the bracket.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = lower(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        const auto portColon = authority.rfind(':');
        url.host = lower(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
    }
    if (url.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        int port = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first character that is not a digit, so the end must be compared
        // too: "80a" would otherwise pass as 80. It also reads a minus sign, hence the lower
        // bound.
        if (error != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
            return std::nullopt;
        }
        url.port = port;
    }
    return url;
}

std::string Url::percentEncodingPath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (char c : path) {
        if (isPathCharacter(c)) {
            encoded += c;
        } else {
            // The unsigned cast keeps the digit index in range for bytes above 0x7F, where char
            // may be negative. "%" is escaped as well, so text that is already encoded gets
            // encoded again: "%20" becomes "%2520".
            const auto byte = static_cast<std::uint8_t>(c);
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        }
    }
    return encoded;
}

bool Url::isLoopbackHost(std::string_view host) {
    const auto h = lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    if (!h.starts_with("127.")) return false;
    // A dotted IPv4 literal in 127.0.0.0/8.
    int parts = 0;
    std::size_t i = 0;
    // The bound includes the size so that a trailing dot yields an empty last piece and is
    // refused: "127.0.0.1." is not accepted.
    while (i <= h.size()) {
        const auto dot = h.find('.', i);
        const auto piece = std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        int value = -1;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    // Short forms do not count: "127.1" has two parts.
    return parts == 4;
}

std::string Url::removingUserInfo(std::string_view text) {
    const auto schemeEnd = text.find("://");
    const auto authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    const auto authority = text.substr(authorityStart, authorityEnd == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string result(text.substr(0, authorityStart));
    result += text.substr(authorityStart + at + 1);
    return result;
}

std::string Url::origin() const {
    std::string text = scheme + "://";
    // Only an IPv6 host contains a colon in a usual address; the brackets removed by parse() keep
    // it apart from the port.
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) text += ":" + std::to_string(*port);
    return text;
}

}  // namespace platform

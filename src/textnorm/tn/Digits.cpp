/*
 * Tests and converts text made of ASCII digits, letters and commas. Both integer parsers check the
 * digits with isDigitRun before from_chars sees them, and accept its result only when it reports
 * no error and has consumed the whole text. Too large a value therefore gives nothing instead of a
 * clipped number.
 */
#include "textnorm/tn/Digits.hpp"

#include <algorithm>
#include <charconv>

namespace textnorm::tn {

bool isDigitRun(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

bool isLetterRun(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiLetter);
}

// Comma positions are not checked: "1,0,0" gives "100", and "," gives an empty string that the
// caller has to turn away.
std::string withoutCommas(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (c != ',') kept += c;
    }
    return kept;
}

std::optional<std::int64_t> parseInt64(std::string_view text) noexcept {
    // from_chars takes a "-" but no "+"; the "-" stays so that the minimum still parses.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (!isDigitRun(digits)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parseUInt32(std::string_view text) noexcept {
    // A "-" is left in place, so "-1" fails the digit test, while "4294967296" passes it and fails
    // in from_chars.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!isDigitRun(text)) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace textnorm::tn

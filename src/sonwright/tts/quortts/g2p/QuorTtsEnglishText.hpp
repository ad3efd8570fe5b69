#pragma once
// Character tests and digit runs shared by the rules of the QuorTts English normalizer
// (QuorTtsEnglishNormalizer.cpp and QuorTtsEnglishAbbreviations.cpp). Offsets are bytes of
// UTF-8 text.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright::quortts_english {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The scalar that starts at `offset`, or 0 at the end.
inline char32_t scalarAt(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return 0;
    UChar32 scalar = 0;
    auto at = static_cast<std::int32_t>(offset);
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), scalar);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

// The scalar that ends at `offset`, or 0 at the start.
inline char32_t scalarBefore(std::string_view text, std::size_t offset) {
    if (offset == 0) return 0;
    UChar32 scalar = 0;
    auto at = static_cast<std::int32_t>(offset);
    U8_PREV(text.data(), 0, at, scalar);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

// The bytes of the scalar `c` in UTF-8 (that of U+FFFD for 0).
inline std::size_t scalarLength(char32_t c) {
    return static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(c == 0 ? U'\uFFFD' : c)));
}

// A character of a word in the sense of a regular expression's \b: letters, digits, marks, "_".
inline bool isWordScalar(char32_t c) {
    if (c < 0x80) return isAsciiLetter(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == U'_';
    return UnicodeCharacter::isLetterOrMark(c) || UnicodeCharacter::isDecimalDigit(c);
}

inline bool isLetterScalar(char32_t c) {
    return c < 0x80 ? isAsciiLetter(static_cast<char>(c)) : u_isalpha(static_cast<UChar32>(c)) != 0;
}

inline std::size_t digitRunEnd(std::string_view text, std::size_t start) {
    while (start < text.size() && isDigit(text[start])) ++start;
    return start;
}

inline bool startsDigitRun(std::string_view text, std::size_t at) {
    return at < text.size() && isDigit(text[at]) && (at == 0 || !isDigit(text[at - 1]));
}

// A whole run of ASCII digits as a signed 64-bit integer; nothing when empty, not all digits
// or out of range.
inline std::optional<std::int64_t> parseInteger(std::string_view digits) {
    if (digits.empty() || digits.front() == '-') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// `text` starting at `at` holds `word` in any case, and no word character follows it.
inline bool isWordAt(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i]) return false;
    }
    return !isWordScalar(scalarAt(text, at + word.size()));
}

// Abbreviations, their full stops and initialisms written with stops, read as words
// (QuorTtsEnglishAbbreviations.cpp).
std::string expandAbbreviations(std::string_view text);

}  // namespace sonwright::quortts_english

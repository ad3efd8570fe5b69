#pragma once
// Text helpers shared by every part of the engine: Unicode White_Space, trimming and
// splitting, the full Unicode lowercase mapping, and the upper-case tests of the parsers.
//
// Inputs are valid UTF-8 (the C interface checks that). Pure functions, safe on any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textnorm/Utf8.hpp"

namespace textnorm {

// The characters with the Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isWhiteSpace(char32_t codePoint) noexcept;

// The White_Space character that starts at byte `offset` of `text`: its length in bytes, or 0
// when the character there is not White_Space.
inline std::size_t whiteSpaceLength(std::string_view text, std::size_t offset) noexcept {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80U) return byte == 0x20U || (byte >= 0x09U && byte <= 0x0DU) ? 1 : 0;
    std::size_t next = offset;
    return isWhiteSpace(utf8::decode(text, next)) ? next - offset : 0;
}

// True when some character of `text` is White_Space.
bool hasWhiteSpace(std::string_view text) noexcept;

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text) noexcept;

// `text` without White_Space characters at its end.
std::string_view trimEnd(std::string_view text) noexcept;

// The maximal runs of non-White_Space characters of `text`, in order.
std::vector<std::string_view> splitWhitespace(std::string_view text);

// The pieces of `text` between the occurrences of `separator`, empty ones included: «a--b»
// gives "a", "" and "b"; a text without the separator is one piece.
std::vector<std::string_view> splitAt(std::string_view text, char separator);

// The full Unicode lowercase mapping without a locale, final sigma included: one character
// may become several («İ» becomes "i" and a combining dot), Σ becomes ς at the end of a word.
std::string lowercase(std::string_view text);

// A lowercased text that remembers where each of its bytes came from in the typed text, so a
// match found in the lowercased text can be cut out of the typed one.
struct LowercasedText {
    std::string text;
    // For each byte of `text`, the byte range of the typed character (or unchanged byte) that
    // produced it.
    std::vector<std::pair<std::size_t, std::size_t>> origins;

    // The typed range behind the lowercased bytes [begin, end), end > begin.
    std::pair<std::size_t, std::size_t> typedRange(std::size_t begin, std::size_t end) const noexcept {
        return {origins[begin].first, origins[end - 1].second};
    }
};
LowercasedText lowercaseWithOrigins(std::string_view text);

// The typed range behind bytes [begin, end) of `lowercase(typed)`, end > begin: the same
// bytes when `typed` is ASCII, else the whole typed characters they came from, so a cut
// never splits a character even where lowercasing changed byte lengths («İ»).
std::pair<std::size_t, std::size_t> typedRangeOfLowercase(std::string_view typed, std::size_t begin, std::size_t end);

// `text` without every trailing repetition of `suffix` («five dollars dollars» less
// " dollars" is "five"), or without every leading repetition of `prefix`.
std::string_view withoutTrailing(std::string_view text, std::string_view suffix) noexcept;
std::string_view withoutLeading(std::string_view text, std::string_view prefix) noexcept;

// The words joined by single spaces.
std::string joinWords(std::span<const std::string_view> words);

// A–Z, or a character from U+00C0 up with the Unicode Uppercase property.
bool isUpperCaseLetter(char32_t codePoint) noexcept;

// `text` with its first character put through the full Unicode upper-case mapping.
std::string uppercaseFirst(std::string_view text);

// `text` with its ASCII letters put in lower or in upper case; other bytes stay.
std::string asciiLowercase(std::string_view text);
std::string asciiUppercase(std::string_view text);

// True when `text` equals the lowercase ASCII word `lowerAscii` in any ASCII letter case.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerAscii) noexcept;

// True when `text` holds the lowercase ASCII `lowerAscii` in any ASCII letter case. The word
// tests of the parsers use it to turn most spans away before lowercasing them: no letter
// beyond ASCII lowercases into one of their needles (the Kelvin sign gives a "k" none holds).
bool containsIgnoringAsciiCase(std::string_view text, std::string_view lowerAscii) noexcept;

// `word` in ASCII lower case in `buffer`, or nothing when it is longer than the buffer or holds
// a byte beyond ASCII, which the caller then judges the slow way. For the word tables, whose
// words are short and ASCII.
template <std::size_t N>
std::optional<std::string_view> asciiLowercaseInto(std::string_view word, std::array<char, N>& buffer) noexcept {
    if (word.size() > N) return std::nullopt;
    for (std::size_t k = 0; k < word.size(); ++k) {
        const auto c = static_cast<unsigned char>(word[k]);
        if (c >= 0x80U) return std::nullopt;
        buffer[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return std::string_view(buffer.data(), word.size());
}

// The first and the last word of a trimmed text, cut at ASCII whitespace only: a word that
// holds other White_Space holds bytes beyond ASCII, which `asciiLowercaseInto` refuses.
inline std::string_view firstAsciiWord(std::string_view text) noexcept {
    return text.substr(0, text.find_first_of(" \t\n\v\f\r"));
}
inline std::string_view lastAsciiWord(std::string_view text) noexcept {
    const std::size_t space = text.find_last_of(" \t\n\v\f\r");
    return space == std::string_view::npos ? text : text.substr(space + 1);
}

}  // namespace textnorm

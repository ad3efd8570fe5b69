#pragma once
// Small text helpers: trimming as the hub conventions define it (Unicode white space and line
// breaks), UTF-8 checks, lossy decoding of body prefixes, normalization and diacritic folding.
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace sonwright {

struct UnicodeText {
    // Removes Unicode white space and line breaks from both ends. Invalid UTF-8 is kept.
    static std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
    // Removes horizontal white space (the space separators and tab, no line breaks) from both
    // ends. Invalid UTF-8 is kept.
    static std::string_view trimmingWhitespace(std::string_view text);
    // ASCII letters lowered; every other byte unchanged.
    static std::string lowercased(std::string_view text);
    static bool isValidUTF8(std::string_view bytes);
    // Decodes `bytes`, replacing every invalid sequence by U+FFFD.
    static std::string decodingLossy(std::string_view bytes);
    // The first `count` user-perceived characters of valid UTF-8 `text`.
    static std::string prefixCharacters(std::string_view text, std::size_t count);
    // Normalization forms C and KC (invalid UTF-8 reads as U+FFFD; the text as it is should
    // ICU fail).
    static std::string nfc(std::string_view text);
    static std::string nfkc(std::string_view text);
    // Marks removed from their base letters (canonical decomposition, then every non-spacing,
    // enclosing and spacing combining mark dropped, then recomposed): "naïve" -> "naive".
    static std::string foldingDiacritics(std::string_view text);
};

}  // namespace sonwright

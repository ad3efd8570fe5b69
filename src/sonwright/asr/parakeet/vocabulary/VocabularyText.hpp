#pragma once
// The Unicode operations of custom vocabulary handling, on UTF-8 text (ICU underneath):
// locale-free full lower-casing, normalization, diacritic folding and character classes.
// Invalid UTF-8 reads as U+FFFD. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct VocabularyText {
    VocabularyText() = delete;

    // The full Unicode lower-case mapping, independent of the user's locale ("ẞ" → "ß",
    // "İ" → "i̇").
    static std::string lowercased(std::string_view text);
    static std::string nfkc(std::string_view text);
    static std::string nfc(std::string_view text);
    // Marks removed from their base letters (canonical decomposition, then every
    // non-spacing, enclosing and spacing combining mark dropped, then recomposed).
    static std::string foldingDiacritics(std::string_view text);
    // Extended grapheme clusters, each as it stands in `text`.
    static std::vector<std::string> graphemes(std::string_view text);
    // Code points of `text` (invalid bytes as U+FFFD).
    static std::vector<char32_t> codePoints(std::string_view text);
    static std::string encode(char32_t codePoint);
};

}  // namespace sonwright

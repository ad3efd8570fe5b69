#pragma once
// Edit distance between texts counted in user-perceived characters, and the character
// helpers it rests on: grapheme clusters, canonical equivalence, white space.
//
// The string form splits both texts into extended grapheme clusters (a letter with its
// combining marks, CR LF, a flag, an emoji with its modifiers: one character each) and
// compares the clusters up to canonical equivalence (precomposed é equals e + U+0301).
// Invalid UTF-8 counts as U+FFFD. The general form works on any two sequences of
// equality-comparable elements (words, token ids). Every insertion, deletion and
// substitution costs 1; there are no transpositions. Stateless; any thread.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonwright {

struct StringUtils {
    StringUtils() = delete;

    static std::size_t levenshteinDistance(std::string_view a, std::string_view b);

    template <std::ranges::forward_range A, std::ranges::forward_range B>
        requires(!std::convertible_to<const A&, std::string_view> &&
                 !std::convertible_to<const B&, std::string_view> &&
                 std::equality_comparable_with<std::ranges::range_reference_t<const A&>,
                                               std::ranges::range_reference_t<const B&>>)
    static std::size_t levenshteinDistance(const A& a, const B& b) {
        const auto m = static_cast<std::size_t>(std::ranges::distance(a));
        const auto n = static_cast<std::size_t>(std::ranges::distance(b));
        if (m == 0) return n;
        if (n == 0) return m;
        // Two rows of the (m + 1) x (n + 1) table are enough.
        std::vector<std::size_t> previous(n + 1), current(n + 1);
        for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
        std::size_t i = 1;
        for (const auto& x : a) {
            current[0] = i;
            std::size_t j = 1;
            for (const auto& y : b) {
                const std::size_t substitution = previous[j - 1] + (x == y ? 0 : 1);
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
                ++j;
            }
            std::swap(previous, current);
            ++i;
        }
        return previous[n];
    }

    // The user-perceived characters of `text`, each in Normalization Form C, as UTF-8.
    static std::vector<std::string> characters(std::string_view text);

    // The user-perceived characters of `text` as they stand in it: views into `text`, in
    // order, that together cover it byte for byte (an invalid sequence is a character of its
    // own).
    static std::vector<std::string_view> characterViews(std::string_view text);
    // How many characters characterViews would give, counting no further than `limit`;
    // keeps nothing, so a key of a hundred megabytes costs no memory to measure.
    static std::size_t characterCount(std::string_view text, std::size_t limit = SIZE_MAX);

    // The last user-perceived character of `text` as it stands in it; empty for empty text.
    // Looks only at the end of the text, so it costs the same however long the text is.
    static std::string_view lastCharacter(std::string_view text);

    // `text` in Normalization Form C; invalid UTF-8 reads as U+FFFD.
    static std::string nfc(std::string_view text);

    // `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
    static std::string replacingAll(std::string text, std::string_view from, std::string_view to);

    // Whether two texts are canonically equivalent (precomposed é and e + U+0301 are).
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    // Whether the character begins with a scalar of the Unicode White_Space property (spaces,
    // tabs, line and paragraph breaks).
    static bool isWhitespaceCharacter(std::string_view character);
};

}  // namespace sonwright

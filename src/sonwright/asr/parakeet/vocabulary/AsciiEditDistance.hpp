#pragma once
// Edit distance of two ASCII texts with A-Z folded to a-z, for the hot loops of vocabulary
// matching (every transcript word against every term). One byte is one character in ASCII,
// except CR LF, which callers route to the general StringUtils::levenshteinDistance.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace sonwright::asciiedit {

inline bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// One reusable row per thread: allocations would otherwise dominate the short comparisons.
inline std::size_t foldedDistance(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    thread_local std::vector<std::size_t> row;
    row.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        const char x = fold(a[i - 1]);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x == fold(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace sonwright::asciiedit

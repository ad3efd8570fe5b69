#pragma once
// The Cadenzo symbol table and the encoder from phoneme text to the encoder model's ids.
//
// 178 Unicode scalars: the pad "_" (id 0, also the blank between ids), the punctuation, the
// Latin letters and the IPA letters of the English StyleTTS2 symbol set, in that order. The
// table works on scalars, not on user-perceived characters: a combining mark is a symbol of
// its own, and a precomposed letter outside the table is dropped whole. The apostrophe
// stands at ids 174 and 176; the later one wins, so it encodes as 176. Built once on first
// use; read-only and safe from any thread after that.
//
//     auto ids = CadenzoSymbols::intersperse(CadenzoSymbols::sequence("hɛˈloʊ."));
//     // 0, 50, 0, 86, 0, 156, 0, 54, 0, 57, 0, 135, 0, 4, 0

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonwright {

struct CadenzoSymbols {
    CadenzoSymbols() = delete;

    // The 178 scalars in id order.
    static const std::vector<char32_t>& symbols();
    // Each scalar to its id (177 entries).
    static const std::unordered_map<char32_t, std::int32_t>& scalarToID();
    // Each symbol as a one-scalar UTF-8 string.
    static std::vector<std::string> symbolStrings();

    // The ids of the text's scalars in order; scalars outside the table (and invalid bytes)
    // are dropped. Never fails.
    static std::vector<std::int32_t> sequence(std::string_view text);
    // A 0 before every id and one more at the end: n ids give 2n + 1.
    static std::vector<std::int32_t> intersperse(const std::vector<std::int32_t>& ids);
};

}  // namespace sonwright

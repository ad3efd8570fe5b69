#pragma once
// Cuts a long phoneme text into pieces that a synthesis model takes in one pass.
//
// Each piece holds at most `maxLength` characters (user-perceived characters: an IPA letter
// with its combining marks counts once) and ends, where possible, just after the last
// whitespace or boundary punctuation mark inside its window; without one it is cut hard at the
// limit. Pieces are never empty and never begin or end with whitespace; whitespace between
// pieces is dropped, nothing else is.
//
//     auto pieces = PhonemeChunker::chunk(phonemes, 240);  // {"həlˈoʊ,", "wˈɜːld."}
//
// Pure functions; callable from any thread at once.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonwright {

struct PhonemeChunker {
    PhonemeChunker() = delete;

    using CharacterSet = std::unordered_set<std::string>;

    // , . ; : ! ? … — (U+2026 and U+2014), built once on first use.
    static const CharacterSet& defaultBoundaryPunctuation();

    // The pieces of `text` in order. A character splits when it is whitespace (its first code
    // point has the White_Space property, line breaks included) or is one of
    // `boundaryPunctuation`, compared as written; a mark stays with the piece before it, and
    // the window's first character is never a split point. `maxLength` below 1 is a broken
    // invariant and stops the program.
    static std::vector<std::string> chunk(std::string_view text, int maxLength,
                                          const CharacterSet& boundaryPunctuation = defaultBoundaryPunctuation());
};

}  // namespace sonwright

#pragma once
// Words of SentencePiece vocabularies: the word-start mark, which pieces begin and continue a
// word, the normalised core of a word, and the Unicode trims these rest on.
//
//     const std::vector<std::string> pieces{"\u2581Don", "\u2019", "t", "!", "\u2581go"};
//     SentencePieceWords::wordExtent(pieces, 0);                  // 3: "!" ends the word
//     SentencePieceWords::wordCore(std::span(pieces).first(4));  // "don't"
//
// A piece begins a word when it starts with the mark "▁" (U+2581) or with a space. Text is
// UTF-8 and is tested per Unicode scalar; an invalid sequence is neither white space nor
// punctuation, so no trim removes it. White space here means spaces and tabs (Unicode
// category Zs and U+0009), not line breaks; punctuation means the categories Pc, Pd, Ps, Pe,
// Pi, Pf and Po. Stateless; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sonwright {

struct SentencePieceWords {
    SentencePieceWords() = delete;

    // The word-start mark, U+2581 in UTF-8 (one character, three bytes).
    static constexpr std::string_view wordBoundary = "\u2581";

    // Whether `piece` starts with the mark or with a space.
    static bool beginsWord(std::string_view piece);
    // `piece` without one leading mark or, failing that, one leading space.
    static std::string_view withoutWordBoundary(std::string_view piece);
    // `text` with every mark replaced by `replacement` (a space to read it, "" to drop it).
    static std::string replacingWordBoundaries(std::string_view text, std::string_view replacement);

    static bool isWhiteSpace(char32_t c);
    static bool isPunctuation(char32_t c);

    // `text` without the leading and trailing scalars for which `drop` holds; scalars inside
    // stay. The result is a view into `text`.
    static std::string_view trimming(std::string_view text, bool (*drop)(char32_t));
    static std::string_view trimmingWhiteSpace(std::string_view text);
    static std::string_view trimmingWhiteSpaceAndPunctuation(std::string_view text);

    // The piece without its leading mark, white space trimmed from both ends.
    static std::string_view strippedForm(std::string_view piece);
    // The stripped form is not empty and all punctuation.
    static bool isPunctuationPiece(std::string_view piece);
    // The stripped form is empty or holds a scalar that is not punctuation: the piece can
    // carry a word on.
    static bool isWordMaterial(std::string_view piece);
    // Exactly "'", "’" (U+2019) or "-": a piece that joins two parts of one word.
    static bool isWordJoiner(std::string_view piece);

    // Whether piece `index` (which must lie inside `pieces`) starts a word: it begins a word
    // and is no punctuation piece, or it is a marked joiner followed by an unmarked piece that
    // is no punctuation piece.
    static bool startsWordPiece(std::span<const std::string> pieces, std::size_t index);
    // The end of the run of pieces from `from` on that carry a word on: unmarked word
    // material, or an unmarked joiner followed by unmarked word material.
    static std::size_t continuationEnd(std::span<const std::string> pieces, std::size_t from);
    // The exclusive end of the word that starts at `from`.
    static std::size_t wordExtent(std::span<const std::string> pieces, std::size_t from);
    // The pieces joined, marks read as spaces and "’" as "'", lower-cased (root locale), with
    // white space and punctuation trimmed from both ends; "" when nothing is left.
    static std::string wordCore(std::span<const std::string> pieces);
};

}  // namespace sonwright

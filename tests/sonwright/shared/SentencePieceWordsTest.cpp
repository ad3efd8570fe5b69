/*
 * Covers the helpers that turn a run of tokenizer pieces back into words. A piece that opens with
 * the boundary mark or a space begins a word, and unmarked pieces continue it. From there the
 * helpers find where a word ends and reduce it to a bare lower-case core for comparison. Single
 * pieces are tested first, then trimming, then whole sequences.
 */
#include "sonwright/shared/SentencePieceWords.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonwright {
namespace {

using Pieces = std::vector<std::string>;
// Kept as a std::string so the tables below can join it to text with +.
const std::string b{SentencePieceWords::wordBoundary};

TEST(SentencePieceWords, ClassifiesSinglePieces) {
    struct Case {
        std::string piece;
        bool beginsWord;
        std::string withoutBoundary;
        std::string stripped;
        bool punctuation;
        bool material;
    };
    // A leading space counts as a boundary just like the mark. For " \t." the boundary step
    // removes the space and leaves "\t.", and the stripped form then loses the tab as well. In
    // each row material is the opposite of punctuation, so a lone mark is material although
    // nothing is left of it.
    const Case cases[] = {
        {b + "the", true, "the", "the", false, true},
        {" the", true, "the", "the", false, true},
        {"the", false, "the", "the", false, true},
        {b, true, "", "", false, true},
        {b + ",", true, ",", ",", true, false},
        {" \t.", true, "\t.", ".", true, false},
        {b + b + ".", true, b + ".", b + ".", false, true},  // only one mark is dropped
        {"'s", false, "'s", "'s", false, true},
        {"\u00a0\u2019", false, "\u00a0\u2019", "\u2019", true, false},
        {".\n", false, ".\n", ".\n", false, true},  // a line break is not white space here
        {"\xFF,", false, "\xFF,", "\xFF,", false, true},  // invalid UTF-8 is not punctuation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(SentencePieceWords::beginsWord(c.piece), c.beginsWord);
        EXPECT_EQ(SentencePieceWords::withoutWordBoundary(c.piece), c.withoutBoundary);
        EXPECT_EQ(SentencePieceWords::strippedForm(c.piece), c.stripped);
        EXPECT_EQ(SentencePieceWords::isPunctuationPiece(c.piece), c.punctuation);
        EXPECT_EQ(SentencePieceWords::isWordMaterial(c.piece), c.material);
    }
}

TEST(SentencePieceWords, TrimsAndMarkReplacementKeepTheInside) {
    EXPECT_EQ(SentencePieceWords::trimmingWhiteSpace("\t\u2003a b\u00a0 "), "a b");
    // Tabs, the em space and the no-break space are trimmed, but line breaks are kept, even at the
    // ends.
    EXPECT_EQ(SentencePieceWords::trimmingWhiteSpace("\na\r\n"), "\na\r\n");
    EXPECT_EQ(SentencePieceWords::trimmingWhiteSpace(" \xFF "), "\xFF");
    EXPECT_EQ(SentencePieceWords::trimmingWhiteSpaceAndPunctuation("\u00a1Hola, amigo!\t"), "Hola, amigo");
    // White space and punctuation are trimmed together, so alternating runs of the two vanish
    // completely.
    EXPECT_EQ(SentencePieceWords::trimmingWhiteSpaceAndPunctuation("\u00ab \u2014 \u00bb"), "");
    EXPECT_EQ(SentencePieceWords::trimming("xxaxbxx", [](char32_t c) { return c == U'x'; }), "axb");
    // Marks are replaced one for one, so two in a row give two spaces.
    EXPECT_EQ(SentencePieceWords::replacingWordBoundaries(b + "a" + b + b + "b", " "), " a  b");
    EXPECT_EQ(SentencePieceWords::replacingWordBoundaries(b + "a" + b + b + "b", ""), "ab");
}

TEST(SentencePieceWords, WordStartsExtentsAndCores) {
    struct Case {
        Pieces pieces;
        std::size_t at;
        bool starts;
        std::size_t extent;
        std::string core;  // of the pieces from `at` up to the extent
    };
    const Case cases[] = {
        {{b + "Don", "\u2019", "t", "!", b + "go"}, 0, true, 3, "don't"},
        {{b + "don", "'", "t", b + "go"}, 0, true, 3, "don't"},
        {{b + "end", ".", b + "next"}, 0, true, 1, "end"},
        {{b + "a", "-"}, 0, true, 1, "a"},  // a joiner at the end does not extend the word
        {{b + "a", "-", "b", "'", "s"}, 0, true, 5, "a-b's"},
        {{b + "'", "s"}, 0, true, 2, "s"},  // the leading apostrophe is trimmed off the core
        {{b + "'"}, 0, false, 1, ""},
        {{b + "'", b + "s"}, 0, false, 1, ""},
        {{b + "'", ","}, 0, false, 1, ""},
        {{b + ".", "x"}, 0, false, 2, "x"},
        {{"x", "y"}, 0, false, 2, "xy"},
        {{"x", " \u00c5SA", "b"}, 1, true, 3, "\u00e5sab"},
        {{b + "\u00abHej", b + "d\u00e5\u00bb"}, 0, true, 1, "hej"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.front());
        EXPECT_EQ(SentencePieceWords::startsWordPiece(c.pieces, c.at), c.starts);
        const std::size_t extent = SentencePieceWords::wordExtent(c.pieces, c.at);
        EXPECT_EQ(extent, c.extent);
        EXPECT_EQ(SentencePieceWords::wordCore(std::span(c.pieces).subspan(c.at, extent - c.at)), c.core);
    }
    // A run of unmarked pieces from the first one on, as a window's orphaned word tail.
    EXPECT_EQ(SentencePieceWords::continuationEnd(Pieces{"s", "'", "t", ",", "x"}, 0), 3U);
    // A marked first piece begins a word of its own, so the run is empty and the start index comes
    // back.
    EXPECT_EQ(SentencePieceWords::continuationEnd(Pieces{b + "go"}, 0), 0U);
    // The lone mark and the one before "go" each turn into a space inside the core, while the
    // outer mark and the full stop are trimmed.
    EXPECT_EQ(SentencePieceWords::wordCore(Pieces{b + "We", b, b + "go."}), "we  go");
}

}  // namespace
}  // namespace sonwright

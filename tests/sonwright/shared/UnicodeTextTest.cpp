/*
 * Pins down the text helpers for trimming, UTF-8 decoding, prefixes, diacritic folding and
 * normalization. The inputs mix precomposed and decomposed letters, Unicode spaces and broken
 * UTF-8, where byte-wise handling would go wrong.
 */
#include "sonwright/shared/UnicodeText.hpp"

#include <gtest/gtest.h>

using sonwright::UnicodeText;

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndLineBreaksOnly) {
    EXPECT_EQ(UnicodeText::trimmingWhitespaceAndNewlines(" \t\r\n\u00A0\u2028ane\u3000\n"), "ane");
    // U+FEFF is not white space in Unicode, so it stays.
    EXPECT_EQ(UnicodeText::trimmingWhitespaceAndNewlines("\uFEFFx"), "\uFEFFx");
    EXPECT_EQ(UnicodeText::trimmingWhitespaceAndNewlines("   "), "");
    // Invalid bytes stop the trim and come back unchanged, unlike in `decodingLossy`, which
    // replaces them.
    EXPECT_EQ(UnicodeText::trimmingWhitespaceAndNewlines("\xff a \xfe"), "\xff a \xfe");
}

TEST(UnicodeText, HorizontalTrimKeepsLineBreaks) {
    EXPECT_EQ(UnicodeText::trimmingWhitespace(" \t\u00A0\u3000ane \u202F"), "ane");
    // The line breaks are outermost, so they also shield the spaces behind them.
    EXPECT_EQ(UnicodeText::trimmingWhitespace("\n ane \r\n"), "\n ane \r\n");
    EXPECT_EQ(UnicodeText::trimmingWhitespace("\u2028x\u2029"), "\u2028x\u2029");
    EXPECT_EQ(UnicodeText::trimmingWhitespace(" \t "), "");
}

TEST(UnicodeText, DecodingReplacesInvalidSequences) {
    EXPECT_TRUE(UnicodeText::isValidUTF8("h\u00e9"));
    EXPECT_FALSE(UnicodeText::isValidUTF8("h\xc3"));
    EXPECT_EQ(UnicodeText::decodingLossy("a\xffz"), "a\uFFFDz");
    // Only the ASCII letters are lowered here; É stays a capital.
    EXPECT_EQ(UnicodeText::lowercased("<HTML>\u00C9"), "<html>\u00C9");
}

TEST(UnicodeText, PrefixCountsUserPerceivedCharacters) {
    // The e and its combining acute count as one character, so two characters span three scalars.
    EXPECT_EQ(UnicodeText::prefixCharacters("e\u0301abc", 2), "e\u0301a");
    EXPECT_EQ(UnicodeText::prefixCharacters("ab", 5), "ab");
    EXPECT_EQ(UnicodeText::prefixCharacters("ab", 0), "");
}

TEST(UnicodeText, FoldingDropsEveryMarkAndRecomposes) {
    EXPECT_EQ(UnicodeText::foldingDiacritics("Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m"), "Cafe naive Angstrom");
    // Decomposed input, a spacing mark (Devanagari aa) and an enclosing one (U+20DD).
    EXPECT_EQ(UnicodeText::foldingDiacritics("e\u0301 \u0915\u093e 1\u20dd"), "e \u0915 1");
    // What is left recomposes: Hangul syllables stay whole.
    EXPECT_EQ(UnicodeText::foldingDiacritics("\ud55c"), "\ud55c");
    EXPECT_EQ(UnicodeText::foldingDiacritics("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(UnicodeText::nfc("e\u0301"), "\u00e9");
    // The compatibility form splits the fi ligature into two letters.
    EXPECT_EQ(UnicodeText::nfkc("\ufb01"), "fi");
}

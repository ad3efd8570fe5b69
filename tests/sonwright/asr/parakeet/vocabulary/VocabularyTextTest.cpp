/*
 * Checks the Unicode helpers for vocabulary text: lower-casing, normalisation, removal of accents,
 * and splitting into graphemes or code points. The inputs are chosen where work on single bytes or
 * characters would go wrong, such as letters whose lower case depends on their position or takes
 * two code points.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"

#include <gtest/gtest.h>

using sonwright::VocabularyText;

TEST(VocabularyText, LowerCasingIsFullAndLocaleFree) {
    EXPECT_EQ(VocabularyText::lowercased("\u0130STANBUL"), "i\u0307stanbul");
    // Full mapping: a capital sigma that ends a word becomes the final sigma.
    EXPECT_EQ(VocabularyText::lowercased("\u1E9E\u00c9\u03a3"), "\u00df\u00e9\u03c2");
    EXPECT_EQ(VocabularyText::lowercased("\u03a3\u0391"), "\u03c3\u03b1");
}

TEST(VocabularyText, NormalisationAndFolding) {
    EXPECT_EQ(VocabularyText::nfkc("\ufb01\uff21"), "fiA");
    EXPECT_EQ(VocabularyText::nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(VocabularyText::foldingDiacritics("Caf\u00e9 \u00c5ngstr\u00f6m"), "Cafe Angstrom");
    EXPECT_EQ(VocabularyText::foldingDiacritics("plain"), "plain");
}

TEST(VocabularyText, GraphemesKeepMarksAndEmojiWhole) {
    const std::vector<std::string> expected{"a\u0308", "\U0001F44D\U0001F3FD", "\r\n", "b"};
    EXPECT_EQ(VocabularyText::graphemes("a\u0308\U0001F44D\U0001F3FD\r\nb"), expected);
    EXPECT_TRUE(VocabularyText::graphemes("").empty());
}

TEST(VocabularyText, CodePointsReplaceInvalidBytes) {
    // The byte 0xFF can never occur in UTF-8. It becomes one replacement character, and decoding
    // goes on with the next letter instead of stopping.
    EXPECT_EQ(VocabularyText::codePoints("a\xff\u00e9"), (std::vector<char32_t>{U'a', U'\uFFFD', U'\u00e9'}));
    EXPECT_EQ(VocabularyText::encode(U'\U0001F600'), "\U0001F600");
}

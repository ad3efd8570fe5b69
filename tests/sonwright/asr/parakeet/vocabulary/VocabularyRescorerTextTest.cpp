/*
 * Pins down the text helpers that the rescorer relies on, each called directly without audio or a
 * vocabulary. Similarity, normalisation and capital handling work on characters as a reader sees
 * them, while alignment and substring speak in half-open UTF-8 byte ranges. Alignment answers for
 * the whole word list at once: if the words cannot be placed in exactly one way, no word gets a
 * range.
 */
#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::VocabularyRescorer;
using IndexRange = VocabularyRescorer::IndexRange;
using Ranges = std::vector<std::optional<IndexRange>>;

// The score is 1 minus the edits divided by the length of the longer text, ignoring case. "flaw"
// becomes "lawn" by dropping "f" and adding "n", so 1 - 2/4 = 0.5. Two empty texts count as equal,
// which also avoids dividing by zero.
TEST(VocabularyRescorerText, SimilarityCountsCharacterEdits) {
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0F);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("abc", ""), 0.0F);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("Hello", "hello"), 1.0F);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("flaw", "lawn"), 0.5F);
    // One user-perceived character each, whatever the bytes.
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("Café", "cafe\u0301"), 1.0F);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("Ærø", "ærØ"), 1.0F);
}

// Punctuation is removed and not replaced by a space, so "a.b" becomes "ab" while "a. b" keeps its
// gap. Runs of white space shrink to one space and the ends are trimmed. Only the straight
// apostrophe survives; the curly one is dropped, and so is a no-break space, which joins its
// neighbours.
TEST(VocabularyRescorerText, NormalisationKeepsLettersDigitsApostrophesAndHyphens) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Hello,   World! ", "hello world"}, {"e-mail", "e-mail"}, {"don't", "don't"}, {"don\u2019t", "dont"},
        {"a\r\nb", "a b"},                     {"a.b", "ab"},         {"a. b", "a b"},   {"?!", ""},
        {"Straße\u00A0Nº5", "straßenº5"},      {"\tÉTÉ\n", "été"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(text), expected) << text;
}

TEST(VocabularyRescorerText, CapitalCarriesOverToTheFirstLetterOnly) {
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Hello", "world"), "World");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("hello", "world"), "world");
    // Only the first letter is raised and the rest of the replacement stays as it is. An original
    // that starts with a digit, as in "1st", carries no capital over.
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Xray", "xRay"), "XRay");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Hello", ""), "");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Émile", "éclair"), "Éclair");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Hello", "World"), "World");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("1st", "world"), "world");
}

TEST(VocabularyRescorerText, FormsDropDuplicatesAndCountWords) {
    // "NIGHTJAR" normalises to the same form as the term and "!!" to nothing, so both vanish. The
    // canonical form has no alias, while the alias form keeps the alias text it came from.
    const auto forms = VocabularyRescorer::normalizedForms("Nightjar", {"night jar", "NIGHTJAR", "!!"});
    EXPECT_EQ(forms, (std::vector<VocabularyRescorer::NormalizedForm>{{"nightjar", 1, std::nullopt},
                                                                       {"night jar", 2, "night jar"}}));
}

TEST(VocabularyRescorerText, WordsAlignOnlyWhenThePlacementIsUnique) {
    // Matching is case-sensitive, and the failure of "the" takes the range of "cat" with it. In
    // the next case "city" is left over, which also voids the whole result, whereas leftover
    // commas and full stops are accepted.
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("The cat", {"the", "cat"}), (Ranges{std::nullopt, std::nullopt}));
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("new york city", {"new", "york"}),
              (Ranges{std::nullopt, std::nullopt}));
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("hi, you.", {"hi", "you"}),
              (Ranges{IndexRange{0, 2}, IndexRange{4, 7}}));
    // Words that carry their punctuation get the same ranges as bare ones, because the comma and
    // the full stop are trimmed from the range.
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("hi, you.", {"hi,", "you."}),
              (Ranges{IndexRange{0, 2}, IndexRange{4, 7}}));
    // Two plus signs fit among three in more than one way, so neither is placed.
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("+ + +", {"+", "+"}), (Ranges{std::nullopt, std::nullopt}));
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges("a  b", {"a", ""}), (Ranges{std::nullopt, std::nullopt}));
    EXPECT_TRUE(VocabularyRescorer::alignBaseWordsToUTF8Ranges("a", {}).empty());
}

TEST(VocabularyRescorerText, WrappersAndClosingPunctuationAreTrimmed) {
    // Offsets count bytes: a guillemet takes two, so the word starts at 2, and a curly quote takes
    // three, so it starts at 3. Round brackets and a question mark are not trimmed but leave the
    // word without a range.
    const std::vector<std::pair<std::string, std::optional<IndexRange>>> cases{
        {"\u00ABword\u00BB", IndexRange{2, 6}}, {"word\u3002", IndexRange{0, 4}}, {"\u201Cword\u201D", IndexRange{3, 7}},
        {"(word)", std::nullopt},               {"word?", std::nullopt},          {"$5", IndexRange{0, 2}},
        {"\"\"", std::nullopt},                 {"e-mail.", IndexRange{0, 6}},
    };
    for (const auto& [word, expected] : cases) {
        EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(word, {word}), (Ranges{expected})) << word;
    }
}

TEST(VocabularyRescorerText, RepeatedPunctuationWordsAlignWithoutBlowingUp) {
    // Twenty dashes to place among forty, then a word that is not there: a search without
    // memory would try every way of choosing the dashes before giving up.
    std::vector<std::string> words(20, "-");
    words.push_back("end");
    std::string text;
    for (int i = 0; i < 40; ++i) text += "- ";
    text += "nope";
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words), Ranges(21));

    // Exactly as many dashes as words: one placement.
    std::vector<std::string> dashes(30, "-");
    std::string line;
    for (int i = 0; i < 30; ++i) line += i == 0 ? "-" : " -";
    const auto ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges(line, dashes);
    ASSERT_EQ(ranges.size(), 30U);
    // Dash number i starts at byte 2 * i, so the last one, i = 29, covers bytes 58 to 59.
    EXPECT_EQ(ranges[29], (IndexRange{58, 59}));
}

TEST(VocabularyRescorerText, SubstringNeedsCharacterBoundaries) {
    // "é" fills bytes 1 and 2, so {0, 3} ends on a boundary and {0, 2} cuts the letter. The text
    // is 6 bytes long; an end beyond that, a negative start or a reversed range gives nullopt,
    // while an empty range in an empty text is valid.
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {0, 3}), "hé");
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {0, 2}), std::nullopt);  // inside é
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {3, 6}), "llo");
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {3, 7}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {-1, 2}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring("héllo", {3, 2}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring("", {0, 0}), "");
}

TEST(VocabularyRescorerText, WordBoundaryMark) {
    // Either mark counts as a word start, U+2581 or a plain space. Stripping removes the whole
    // mark, three bytes in the first case, and leaves a text without one as it is.
    EXPECT_TRUE(sonwright::isWordBoundary("\u2581the"));
    EXPECT_TRUE(sonwright::isWordBoundary(" the"));
    EXPECT_FALSE(sonwright::isWordBoundary("the"));
    EXPECT_EQ(sonwright::stripWordBoundaryPrefix("\u2581the"), "the");
    EXPECT_EQ(sonwright::stripWordBoundaryPrefix(" the"), "the");
    EXPECT_EQ(sonwright::stripWordBoundaryPrefix("the"), "the");
}

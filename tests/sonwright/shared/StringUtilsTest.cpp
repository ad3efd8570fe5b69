/*
 * Tests text helpers that work on characters as a reader sees them, not on bytes or code points.
 * Text is split into grapheme clusters; one form of the split normalises each cluster so that
 * equal-looking spellings match, and the other returns views of the text as written. Edit distance
 * on strings builds on such clusters, and a general overload takes sequences of any comparable
 * elements. Replacement, canonical equality and white space tests complete the set.
 */
#include "sonwright/shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sonwright::StringUtils;

TEST(StringUtils, DistanceCountsEditsOfCharacters) {
    struct Case { std::string a, b; std::size_t distance; };
    // Three accented letters differ between "räksmörgås" and "raksmorgas", giving 3; counting
    // UTF-8 bytes would give 6, as each accented letter takes two.
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"same text", "same text", 0},
        {"ab", "ba", 2},  // no transpositions
        {"Hej då", "Hej da", 1},
        {"räksmörgås", "raksmorgas", 3},
        {"привет", "привед", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        // Swapping the arguments turns insertions into deletions, so the distance must stay the
        // same.
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

TEST(StringUtils, DistanceCountsUserPerceivedCharacters) {
    struct Case { const char* name; std::string a, b; std::size_t distance; };
    // Clusters are compared after normalising, so mark order does not matter: a base with U+0302
    // then U+0323 equals U+1EA1 followed by U+0302. A flag is two code points and the family is
    // five, yet each costs a single edit. The bytes FF and FE both become the replacement
    // character and therefore compare equal.
    const Case cases[] = {
        {"precomposed and decomposed é", "caf\u00E9", "cafe\u0301", 0},
        {"decomposed é against plain e", "cafe\u0301", "cafe", 1},
        {"two marks in one order", "a\u0323\u0302", "\u1EAD", 0},  // ậ
        {"two marks in the other order", "a\u0302\u0323", "\u1EA1\u0302", 0},
        {"CR LF is one character", "a\r\nb", "a\nb", 1},
        {"CR LF against nothing", "a\r\n", "a", 1},
        {"CR LF beside other scripts", "\u00E9\r\n", "\u00E9\n", 1},
        {"a flag is one character", "\U0001F1F8\U0001F1EA", "\U0001F1EB\U0001F1EE", 1},
        {"a flag against nothing", "x\U0001F1F8\U0001F1EA", "x", 1},
        {"emoji with skin tone", "\U0001F44D\U0001F3FD", "\U0001F44D", 1},
        {"family sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "", 1},
        {"Hangul jamo and syllable", "\u1100\u1161", "\uAC00", 0},
        {"invalid UTF-8 is one replacement each", "a\xFF", "a\xFE", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.name;
    }
}

TEST(StringUtils, CharactersAreClustersInCanonicalForm) {
    EXPECT_EQ(StringUtils::characters("cafe\u0301\r\n\U0001F1F8\U0001F1EA"),
              (std::vector<std::string>{"c", "a", "f", "\u00E9", "\r\n", "\U0001F1F8\U0001F1EA"}));
    EXPECT_TRUE(StringUtils::characters("").empty());
    // CR LF is one character, but LF followed by CR is two.
    EXPECT_EQ(StringUtils::characters("a\r\nb\n\r"), (std::vector<std::string>{"a", "\r\n", "b", "\n", "\r"}));
}

TEST(StringUtils, CharacterViewsCoverTheTextAsWritten) {
    const auto views = [](std::string_view text) {
        std::vector<std::string> out;
        for (const auto view : StringUtils::characterViews(text)) out.emplace_back(view);
        return out;
    };
    // Not normalised: the decomposed é stays two scalars in one character.
    EXPECT_EQ(views("cafe\u0301\r\n\U0001F1F8\U0001F1EA."),
              (std::vector<std::string>{"c", "a", "f", "e\u0301", "\r\n", "\U0001F1F8\U0001F1EA", "."}));
    EXPECT_EQ(views("a\r\nb"), (std::vector<std::string>{"a", "\r\n", "b"}));
    // Invalid bytes keep their place, so the views still add up to the text.
    std::string joined;
    // Joining the views must rebuild the input byte for byte, so invalid bytes may not be dropped
    // or replaced here, unlike in the distance.
    for (const auto view : StringUtils::characterViews("x\xFF\xFEy\u3002")) joined += view;
    EXPECT_EQ(joined, "x\xFF\xFEy\u3002");
    EXPECT_TRUE(StringUtils::characterViews("").empty());

    EXPECT_EQ(StringUtils::lastCharacter("cafe\u0301"), "e\u0301");
    EXPECT_EQ(StringUtils::lastCharacter(std::string(500, 'x') + "\r\n"), "\r\n");
    // A cluster longer than the first look at the end of the text.
    const std::string longCluster = "a" + [] { std::string marks; for (int i = 0; i < 60; ++i) marks += "\u0301"; return marks; }();
    // The cluster is 1 + 60 * 2 = 121 bytes, so the search has to reach back past all the marks to
    // the letter that carries them.
    EXPECT_EQ(StringUtils::lastCharacter("xyz " + longCluster), longCluster);
    EXPECT_EQ(StringUtils::lastCharacter(""), "");
}

TEST(StringUtils, ReplacingAllGoesLeftToRightOverTheResult) {
    // The replacement contains the search text, so scanning must resume after what was inserted;
    // otherwise it would match again without end.
    EXPECT_EQ(StringUtils::replacingAll("a.mlmodelc b.mlmodelc", ".mlmodelc", "_int8.mlmodelc"),
              "a_int8.mlmodelc b_int8.mlmodelc");
    EXPECT_EQ(StringUtils::replacingAll("aaa", "a", "aa"), "aaaaaa") << "replacements are not searched again";
    // The two stress marks share their first UTF-8 byte, so only a match on the whole sequence
    // leaves the second one intact.
    EXPECT_EQ(StringUtils::replacingAll("ˈaˌ", "ˈ", ""), "aˌ");
    // An empty search text matches nothing and the input comes back unchanged.
    EXPECT_EQ(StringUtils::replacingAll("abc", "", "x"), "abc");
}

TEST(StringUtils, CanonicalEquivalenceAndWhitespace) {
    EXPECT_TRUE(StringUtils::canonicallyEqual("\u00E9", "e\u0301"));
    EXPECT_TRUE(StringUtils::canonicallyEqual("\u212B", "\u00C5"));  // Ångström sign and Å
    EXPECT_FALSE(StringUtils::canonicallyEqual("\uFF0E", "."));      // compatibility only
    EXPECT_FALSE(StringUtils::canonicallyEqual("a", "b"));
    EXPECT_EQ(StringUtils::nfc("e\u0301"), "\u00E9");
    for (const char* white : {" ", "\t", "\n", "\r\n", "\u00A0", "\u2028", "\u3000", "\u0085"})
        EXPECT_TRUE(StringUtils::isWhitespaceCharacter(white)) << white;
    // The zero-width space U+200B does not count as white space, and neither does an empty string.
    for (const char* other : {"", "a", ".", "\u200B", "\xFF"}) EXPECT_FALSE(StringUtils::isWhitespaceCharacter(other)) << other;
}

TEST(StringUtils, GeneralFormWorksOnAnyEquatableElements) {
    const std::vector<std::string> reference{"det", "var", "en", "gång"};
    const std::vector<std::string> hypothesis{"det", "var", "gång", "en", "gång"};
    // One inserted "gång" before "en" turns the reference into the hypothesis.
    EXPECT_EQ(StringUtils::levenshteinDistance(reference, hypothesis), 1u);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{}), 3u);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<long>{4, 5}), 2u);
    // Dropping the 2 and adding a 5 costs 2, cheaper than substituting the last three places. The
    // int and long elements only need to be comparable with each other.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<long>{1, 3, 4, 5}), 2u);
    // Code points rather than characters when the caller asks for them.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::u32string(U"cafe\u0301"), std::u32string(U"caf\u00E9")), 2u);
}

/*
 * Checks that phoneme text is cut into trimmed pieces of limited length, first on fixed cases and
 * then on random text. Length is counted in whole user-visible characters, so a letter with its
 * combining marks or a joined emoji counts once and is never split. The random test splits text
 * and pieces with the same helper and compares what is visible, so lost, repeated, reordered or
 * broken characters all show.
 */
#include "sonwright/tts/shared/PhonemeChunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sonwright/shared/StringUtils.hpp"

namespace {

using sonwright::PhonemeChunker;
using sonwright::StringUtils;
using Pieces = std::vector<std::string>;

TEST(PhonemeChunker, CutsAfterTheLastWhitespaceOrBoundaryMarkOfEachWindow) {
    const struct {
        const char* name;
        std::string text;
        // Counted in characters, not bytes or code points: CR LF is one, so "ab" plus CR LF just
        // fills a window of 3.
        int maxLength;
        // Worked case: "abc def ghi" with limit 5 first sees "abc d", cuts after the space and
        // trims to "abc"; "def g" then gives "def", and "ghi" fits whole. Without a split point
        // the window is cut at its full length.
        Pieces pieces;
    } cases[] = {
        {"empty", "", 5, {}},
        {"whitespace only, short", " \t\n ", 10, {}},
        {"whitespace only, long", "      \n\n      ", 3, {}},
        {"short text is trimmed", "  ab  ", 10, {"ab"}},
        {"exactly the limit", "abcde", 5, {"abcde"}},
        {"at spaces", "abc def ghi", 5, {"abc", "def", "ghi"}},
        {"the space after the comma is the last split point", "hello, world", 8, {"hello,", "world"}},
        {"hard cuts without split points", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"a mark first in its window is no split point", ",abcdef", 3, {",ab", "cde", "f"}},
        {"runs of whitespace never start or make a piece", "ab   cd \n\t ef", 4, {"ab", "cd", "ef"}},
        {"leading whitespace of a long text", "   ab cd", 3, {"ab", "cd"}},
        {"limit of one", "a  b", 1, {"a", "b"}},
        {"ellipsis and em dash", "ab\u2026cd\u2014ef", 4, {"ab\u2026", "cd\u2014", "ef"}},
        {"CR LF is one whitespace character", "ab\r\ncd", 3, {"ab", "cd"}},
        {"a letter with combining marks counts once", "\u0259\u0303\u0259\u0303\u0259\u0303 \u0259\u0303\u0259\u0303", 3,
         {"\u0259\u0303\u0259\u0303\u0259\u0303", "\u0259\u0303\u0259\u0303"}},
        {"an emoji with its modifier counts once", "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FDab", 2,
         {"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD", "ab"}},
        {"no-break space is whitespace", "ab\u00A0cd", 3, {"ab", "cd"}},
        {"decomposed text stays as written", "e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PhonemeChunker::chunk(c.text, c.maxLength), c.pieces);
    }
}

TEST(PhonemeChunker, SplitsAtTheCallersBoundaryMarksOnly) {
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd", 4, {"|"}), (Pieces{"ab|", "cd"}));
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd", 4), (Pieces{"ab|c", "d"}));
    // An empty set turns off the marks but not the whitespace. The window "ab,c" has no split
    // point and is cut hard, and the remaining "d ef" fits in 4.
    EXPECT_EQ(PhonemeChunker::chunk("ab,cd ef", 4, {}), (Pieces{"ab,c", "d ef"}));
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation(),
              (PhonemeChunker::CharacterSet{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"}));
}

TEST(PhonemeChunkerDeathTest, StopsOnALimitBelowOne) {
    // The second argument is a pattern that the error output of the dying process must match.
    EXPECT_DEATH(PhonemeChunker::chunk("abc", 0), "maxLength");
}

// The whitespace characters the random texts below are made with.
const std::vector<std::string> randomBlanks{" ", "\n", "\t", "\r\n", "\u00A0", "\u3000"};

// Copies the views into strings, so the result does not depend on the text staying alive.
std::vector<std::string> charactersOf(const std::string& text) {
    const auto views = StringUtils::characterViews(text);
    return {views.begin(), views.end()};
}

// Compares whole characters, so CR LF matches as a single entry.
bool isBlank(const std::string& character) {
    return std::find(randomBlanks.begin(), randomBlanks.end(), character) != randomBlanks.end();
}

std::vector<std::string> visibleCharacters(const std::string& text) {
    auto characters = charactersOf(text);
    std::erase_if(characters, isBlank);
    return characters;
}

TEST(PhonemeChunker, KeepsEveryVisibleCharacterOfRandomPhonemeTextInPiecesWithinTheLimit) {
    const std::vector<std::string> letters{"a", "k", "\u0259", "\u026A", "\u0283", "\u02C8", "\u02CC", "\u02D0", "\u00E6", "t\u0361\u0283"};
    const std::vector<std::string> marks{"\u0303", "\u0329", "\u0361"};
    const std::vector<std::string> others{",", ".", "!", "\u2026", "\u2014", "\U0001F600", "\U0001F44D\U0001F3FD",
                                          "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1F8\U0001F1EA"};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    const auto pick = [&](const std::vector<std::string>& from) {
        // The list must not be empty, or size() - 1 would wrap around.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int parts = std::uniform_int_distribution<int>(0, 60)(random);
        for (int i = 0; i < parts; ++i) {
            // Of ten kinds, 0 to 4 add a letter, 5 and 6 a mark or emoji, and 7 to 9 whitespace.
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            if (kind < 5) {
                text += pick(letters);
                // Marks are added only to letters; on a blank they would form a character that
                // isBlank does not know.
                if (kind == 0) text += pick(marks);
            } else if (kind < 7) {
                text += pick(others);
            } else {
                text += pick(randomBlanks);
            }
        }
        // With up to 60 parts and limits from 1 to 25, some texts fit whole and others need many
        // cuts.
        const int maxLength = std::uniform_int_distribution<int>(1, 25)(random);
        SCOPED_TRACE(testing::Message() << "text \"" << text << "\", maxLength " << maxLength);

        const Pieces pieces = PhonemeChunker::chunk(text, maxLength);
        std::vector<std::string> joined;
        for (const auto& piece : pieces) {
            const auto characters = charactersOf(piece);
            // Must stop the test here, as front() and back() below need at least one character.
            ASSERT_FALSE(characters.empty());
            EXPECT_LE(characters.size(), static_cast<std::size_t>(maxLength));
            EXPECT_FALSE(isBlank(characters.front()) || isBlank(characters.back())) << piece;
            const auto visible = visibleCharacters(piece);
            joined.insert(joined.end(), visible.begin(), visible.end());
        }
        // Lists of characters are compared, not joined strings: a thumb cut from its skin tone
        // would give two entries instead of one. Empty or blank text must give no pieces.
        EXPECT_EQ(joined, visibleCharacters(text));
    }
}

}  // namespace

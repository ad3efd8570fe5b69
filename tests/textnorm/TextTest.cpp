/*
 * Pins down the text helpers for white space, letter case, affixes and word joining, mostly on
 * UTF-8 input. The recurring difficulty is that lowercasing can change the byte length of a text,
 * so an offset found in the lowercase form may not fit the typed one. Two tests therefore check
 * the way back from lowercase offsets to typed characters, once through stored origins and once
 * through typedRangeOfLowercase. The last tests cover helpers that compare or cut words by ASCII
 * rules alone.
 */
#include "textnorm/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace textnorm;

TEST(Text, TrimsAndSplitsOnEveryWhiteSpaceCharacter) {
    const char* const spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                                  "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (const char* space : spaces) {
        // The doubled space in the middle tells the helpers apart: trimming must leave it alone,
        // while splitting must treat it as one gap and give no empty word. Many of these
        // characters take two or three bytes in UTF-8, so they have to be removed whole.
        const std::string text = std::string(space) + "a" + space + space + "b" + space;
        EXPECT_EQ(trim(text), "a" + std::string(space) + space + "b") << text;
        EXPECT_EQ(trimEnd(text), std::string(space) + "a" + space + space + "b") << text;
        EXPECT_EQ(splitWhitespace(text), (std::vector<std::string_view>{"a", "b"})) << text;
    }
    // Not White_Space: zero width space, word joiner, byte order mark.
    for (const char* other : {"\u200B", "\u2060", "\uFEFF"}) {
        const std::string text = std::string(other) + "a";
        EXPECT_EQ(trim(text), text);
        EXPECT_EQ(splitWhitespace(text).size(), 1U);
    }
    // Text of nothing but white space trims to empty and splits into no words, even when one-byte
    // and three-byte spaces are mixed.
    EXPECT_EQ(trim(" \u3000 "), "");
    EXPECT_EQ(trimEnd(" \u3000 "), "");
    EXPECT_TRUE(splitWhitespace("\u00A0 ").empty());
}

TEST(Text, LowercasesWithTheFullMappingAndNoLocale) {
    struct Case { std::string typed, lower; };
    const Case cases[] = {
        {"Twenty FIVE", "twenty five"},
        {"\u00C9T\u00C9", "\u00E9t\u00E9"},
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},             // final sigma
        {"\u039F\u0394\u039F\u03A3 \u03A3\u0391", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1"},  // medial sigma
        {"\u0130stanbul", "i\u0307stanbul"},                                   // İ becomes two code points
        {"I", "i"},                                                            // no Turkish rules
        {"\u212A", "k"},                                                       // Kelvin sign
        {"\u1E9E", "\u00DF"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.typed), c.lower) << c.typed;
    // ASCII text is mapped eight bytes at a time: every byte value, at every place in a word
    // of eight and in the tail, with a non-ASCII letter in the last word or in the tail.
    std::string ascii;
    std::string expected;
    // Runs from 1 to 127, so the string has 127 bytes: fifteen words of eight and a tail of seven.
    for (int c = 1; c < 0x80; ++c) {
        ascii += static_cast<char>(c);
        expected += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    }
    EXPECT_EQ(lowercase(ascii), expected);
    // The two bytes of the added letter make 129, so its first byte ends the sixteenth word and
    // its second falls in the tail.
    EXPECT_EQ(lowercase(ascii + "É"), expected + "é");
    // Cut to 120 bytes, the ASCII part fills exactly fifteen words and the added letter lies
    // wholly in the tail.
    EXPECT_EQ(lowercase(ascii.substr(0, 120) + "É"), expected.substr(0, 120) + "é");
}

TEST(Text, LowercasedOffsetsLeadBackToTheTypedCharacters) {
    const std::string typed = "\u0130X \u212Aey DOCTOR";
    const LowercasedText lower = lowercaseWithOrigins(typed);
    // The lookups below search this text, so the test stops here if it differs. The next check
    // requires one origin for each byte of lowercase text, not for each character.
    ASSERT_EQ(lower.text, "i\u0307x key doctor");
    ASSERT_EQ(lower.origins.size(), lower.text.size());
    const auto range = [&](std::string_view part) {
        const std::size_t at = lower.text.find(part);
        const auto [begin, end] = lower.typedRange(at, at + part.size());
        return typed.substr(begin, end - begin);
    };
    EXPECT_EQ(range("doctor"), "DOCTOR");
    // "key" lies at bytes 5 to 8 of the lowercase text but at 4 to 9 of the typed one, because the
    // Kelvin sign takes three bytes and "k" one.
    EXPECT_EQ(range("key"), "\u212Aey");
    // The lowercase "i" is only the first part of what the typed letter became, yet the range
    // covers that whole letter.
    EXPECT_EQ(range("i"), "\u0130");
    EXPECT_EQ(range("x"), "X");
}

TEST(Text, UpperCaseTestsAndMapping) {
    EXPECT_TRUE(isUpperCaseLetter(U'A'));
    EXPECT_TRUE(isUpperCaseLetter(U'\u00C9'));
    EXPECT_TRUE(isUpperCaseLetter(U'\u0394'));
    EXPECT_FALSE(isUpperCaseLetter(U'a'));
    EXPECT_FALSE(isUpperCaseLetter(U'7'));
    EXPECT_FALSE(isUpperCaseLetter(U'\u00DF'));
    EXPECT_EQ(uppercaseFirst("dr."), "Dr.");
    // Only the first character is considered: a digit has no upper case, and the "e" further on is
    // left alone.
    EXPECT_EQ(uppercaseFirst("7-eleven"), "7-eleven");
    // The full mapping turns this one letter into two, so the result can have more letters than
    // the input.
    EXPECT_EQ(uppercaseFirst("\u00DFx"), "SSx");
    EXPECT_EQ(uppercaseFirst(""), "");
    EXPECT_TRUE(equalsIgnoringAsciiCase("SeCoNd", "second"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("seconds", "second"));
}

TEST(Text, CutsLowercaseMatchesOutOfTheTypedText) {
    const auto typed = [](std::string_view text, std::string_view part) {
        const std::size_t at = lowercase(text).find(part);
        const auto [begin, end] = typedRangeOfLowercase(text, at, at + part.size());
        return std::string(text.substr(begin, end - begin));
    };
    EXPECT_EQ(typed("Five MILLION", "million"), "MILLION");
    // Each dotted capital grows from two bytes to three, so "million" starts at byte 12 in
    // lowercase but at byte 10 as typed. Using 12 directly would cut out "LLION".
    EXPECT_EQ(typed("\u0130\u0130 five MILLION", "million"), "MILLION");
    // Here the text shrinks instead: "ssn" starts at byte 3 in lowercase and at byte 7 as typed.
    EXPECT_EQ(typed("\u212A\u212A SSN", "ssn"), "SSN");
    EXPECT_EQ(typed("a\u0130b", "i"), "\u0130");  // never half a character
}

TEST(Text, StripsRepeatedAffixesAndJoinsWords) {
    EXPECT_EQ(withoutTrailing("five dollars dollars", " dollars"), "five");
    EXPECT_EQ(withoutTrailing(" dollars", " dollars"), "");
    // Every string ends with the empty string, so repeated stripping must treat an empty suffix as
    // nothing to strip.
    EXPECT_EQ(withoutTrailing("five", ""), "five");
    EXPECT_EQ(withoutLeading("and and five", "and "), "five");
    // The space in the prefix makes it match a whole word only, so "android" keeps its start.
    EXPECT_EQ(withoutLeading("android", "and "), "android");
    const std::vector<std::string_view> words{"a", "b", "c"};
    EXPECT_EQ(joinWords(words), "a b c");
    EXPECT_EQ(joinWords(std::span<const std::string_view>{}), "");
}

// The quick word tests the parsers run before lowercasing a span.
TEST(Text, AsciiWordTestsWithoutLowercasing) {
    EXPECT_TRUE(containsIgnoringAsciiCase("Five DOLLARS", "dollar"));
    EXPECT_TRUE(containsIgnoringAsciiCase("x Dot y", " dot "));
    EXPECT_FALSE(containsIgnoringAsciiCase("dolla", "dollar"));
    EXPECT_TRUE(containsIgnoringAsciiCase("anything", ""));
    std::array<char, 5> buffer{};
    // Five letters fill the five-byte buffer exactly, which still counts as fitting.
    EXPECT_EQ(asciiLowercaseInto("HeLLo", buffer), "hello");
    EXPECT_EQ(asciiLowercaseInto("hellos", buffer), std::nullopt);       // longer than the buffer
    EXPECT_EQ(asciiLowercaseInto("\u212Aelv", buffer), std::nullopt);   // the Kelvin sign: judged the slow way
    EXPECT_EQ(firstAsciiWord("five\tdollars now"), "five");
    EXPECT_EQ(lastAsciiWord("five dollars\nnow"), "now");
    EXPECT_EQ(lastAsciiWord("five\u00A0kelvin"), "five\u00A0kelvin");  // no ASCII space: one word
    EXPECT_EQ(firstAsciiWord(""), "");
}

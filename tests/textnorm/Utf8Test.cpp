/*
 * Pins down strict UTF-8 handling from three sides: which byte strings count as valid, whether
 * encoding and decoding undo each other, and how ill-formed bytes are replaced. The validity table
 * and the replacement table share many inputs, so a change to the rules for overlong forms,
 * surrogates or cut characters has to agree in both.
 */
#include "textnorm/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = textnorm::utf8;

TEST(Utf8, ValidityFollowsTheStrictRules) {
    struct Case { const char* name; std::string bytes; bool valid; };
    // Literals such as "a\x80" "b" are split because a hex escape swallows the hex digits that
    // follow it, and b is one. The NUL case passes an explicit length, as a plain literal would
    // end at its first zero byte.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "plain text", true},
        {"two, three and four bytes", "\u00E9 \u2013 \U0001F600", true},
        {"lowest and highest scalar values", std::string("\0", 1) + "\U0010FFFF", true},
        {"around the surrogates", "\uD7FF\uE000", true},
        {"lone continuation byte", "a\x80" "b", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"truncated at the end", "ab\xE2\x80", false},
        {"lead byte followed by ASCII", "\xC3" "a", false},
        {"byte FF", "\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::isValid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
    for (const char32_t cp : {U'a', U'\u00E9', U'\u2013', U'\U0001F600', U'\U0010FFFF'}) {
        std::string encoded;
        utf8::append(encoded, cp);
        std::size_t offset = 0;
        EXPECT_EQ(utf8::decode(encoded, offset), cp);
        // decode moves the offset past the bytes it read, so one call must consume the whole
        // encoding, three bytes for U+2013.
        EXPECT_EQ(offset, encoded.size());
        EXPECT_EQ(utf8::firstCodePoint("x" + encoded), U'x');
        EXPECT_EQ(utf8::lastCodePoint("x" + encoded), cp);
    }
}

TEST(Utf8, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
    const struct {
        const char* bytes;
        const char* expected;
    } cases[] = {
        {"plain é", "plain é"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},               // a cut three-byte character is one sequence
        {"\xE2\x82" "a", "\uFFFD" "a"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},         // an overlong lead starts nothing
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // nor does a surrogate's second byte
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\x80\x80", "\uFFFD\uFFFD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::withReplacementCharacters(c.bytes), c.expected) << c.bytes;
        // Whatever the input was, the repaired text must itself pass the strict check.
        EXPECT_TRUE(utf8::isValid(utf8::withReplacementCharacters(c.bytes)));
    }
}

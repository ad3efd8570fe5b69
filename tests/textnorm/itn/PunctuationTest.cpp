/*
 * Checks that punctuation::parse maps the spoken name of a mark to its symbol, and gives nullopt
 * when the text is not exactly such a name.
 */
#include "textnorm/itn/Punctuation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace punctuation = textnorm::itn::punctuation;

// Case and outer spaces are ignored, but inner spacing is not: "question  mark" with two spaces
// gives nothing.
TEST(Punctuation, NamesBecomeSymbols) {
    struct Case { std::string text; std::optional<std::string> symbol; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"question mark", "?"},   {"Question Mark", "?"}, {" period ", "."},   {"dot", "."},
        {"ellipsis", "..."},      {"back slash", "\\"},   {"double quote", "\""}, {"at sign", "@"},
        {"slash", "/"},           {"forward slash", "/"}, {"right brace", "}"}, {"exclamation point", "!"},
        {"a question mark", none}, {"full stop", none},    {"question  mark", none}, {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(punctuation::parse(c.text), c.symbol) << c.text;
}

TEST(Punctuation, NamesTypedWithLettersBeyondAsciiAreStillRead) {
    // Lowercasing ASCII letters alone would leave this character as it is, and the name would not
    // match.
    EXPECT_EQ(textnorm::itn::punctuation::parse("exclamation mar\u212A"), "!");  // the Kelvin sign lowercases to "k"
    EXPECT_EQ(textnorm::itn::punctuation::parse(" Close Parenthesis "), ")");
    EXPECT_EQ(textnorm::itn::punctuation::parse("close parenthesis now"), std::nullopt);
}

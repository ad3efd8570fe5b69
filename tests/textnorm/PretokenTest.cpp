/*
 * Checks how text is cut into tokens and how those tokens are joined again. One helper lists the
 * tokens of a text and the other feeds them back through push_detokenized, so the second test
 * covers a full round trip. The trip is not exact: white space is evened out and some marks gain a
 * space after them.
 */
#include "textnorm/Pretoken.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace textnorm;

namespace {

// Tokens as "text", with a leading "_" on those that carry a space before them.
std::vector<std::string> described(std::string_view text) {
    std::vector<std::string> out;
    // The "_" tells only that white space was there, not which kind: two spaces, a tab and a
    // no-break space all look the same here.
    for (const Pretoken& token : pretokenize(text)) out.push_back((token.space_before.empty() ? "" : "_") + token.text);
    return out;
}

std::string joined(std::string_view text) {
    std::string out;
    for (const Pretoken& token : pretokenize(text)) push_detokenized(out, token.space_before, token.text);
    return out;
}

}  // namespace

TEST(Pretoken, CutsEdgesAndSplitCharacters) {
    struct Case { std::string text; std::vector<std::string> tokens; };
    const Case cases[] = {
        {"(hello), don't", {"(", "hello", ")", ",", "_don", "'", "t"}},
        {"f(x)y", {"f", "(", "x", ")", "y"}},
        {"a  b\tc", {"a", "_b", "_c"}},
        {"...", {".", ".", "."}},                               // all edge characters
        {"?!", {"?", "!"}},
        {"\"quoted.\"", {"\"", "quoted", ".", "\""}},
        {"3.5", {"3.5"}},                                       // full stops inside a word stay
        {"x\u2013y", {"x", "\u2013", "y"}},
        {"\u00A75", {"\u00A7", "5"}},
        {"'tis", {"'", "tis"}},                                  // an apostrophe is no edge character
        {"e-mail,", {"e-mail", ","}},
        {"a\u00A0b", {"a", "_b"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.text), c.tokens) << c.text;
}

TEST(Pretoken, JoiningRestoresWordsAndSpacesAfterClosingMarks) {
    struct Case { std::string text, joined; };
    const Case cases[] = {
        {"(a)b", "(a) b"},
        {"don't stop", "don't stop"},
        {"x\u2013y", "x\u2013 y"},
        {"5\u201310", "5\u2013 10"},
        {"a  b\tc", "a b c"},
        {"wow!great ok?yes", "wow! great ok? yes"},
        {"[x]:", "[x]:"},                                       // not before punctuation
        {"(a)\u00E9", "(a)\u00E9"},                            // nor before a non-ASCII letter
        {"{a}1", "{a} 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(c.text), c.joined) << c.text;
}

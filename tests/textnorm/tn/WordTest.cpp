/*
 * Checks single tokens that mix letters, digits and symbols. Symbols become words and digits are
 * spoken one by one. Tokens with nothing to convert, or with inner spaces, are refused.
 */
#include "textnorm/tn/Word.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

TEST(WrittenWord, ReadsSymbolsAndDigitsInsideOneToken) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // Without a symbol, digits need a lower-case letter beside them: "B2b" is read but "B2B" is
    // not. "and/or" is refused in either case, although "either/or" has its slash spoken.
    const Case cases[] = {
        {"Q&A", "Q and A"},
        {"R&D", "R and D"},
        {"x+y", "x plus y"},
        {"user_name", "user underscore name"},
        {"either/or", "either slash or"},
        {"a=b", "a equal sign b"},
        {"50\u00B0", "five zero degree"},
        {"\u00A712", "section one two"},
        {"100%", "one zero zero percent"},
        {"C\u2122", "C trademark"},
        {"#", "hash"},
        {"&", "and"},
        {"|", "vertical bar"},
        {" @ ", "at"},
        {"mp3", "mp three"},
        {"4ever", "four ever"},
        {"abc15", "abc one five"},
        {"B2b", "B two b"},
        {"MP3", none},            // no lower-case letter and no symbol
        {"B2B", none},
        {"hello", none},
        {"42", none},
        {"and/or", none},
        {"AND/OR", none},
        {"abc-def", none},        // "-" is no word symbol
        {"caf\u00E9&co", none},   // a letter outside ASCII
        {"a &b", none},
        {"a\u00A0&b", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::word::parse(c.text), c.spoken) << c.text;
}

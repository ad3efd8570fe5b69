#include "textnorm/itn/Whitelist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace whitelist = textnorm::itn::whitelist;

TEST(Whitelist, ReplacesFixedPhrases) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"r t x", "RTX"},
        {" R T X ", "RTX"},                               // whole-span keys compare trimmed
        {"the r t x card", none},
        {"cat five e", "CAT5e"},
        {"cat five", none},
        {"p c i e x eight", "PCIe x8"},
        {"c u d n n", "cuDNN"},
        {"l g a eleven fifty socket", "LGA 1150 socket"},
        {"seven eleven", "7-eleven"},
        {"Seven eleven", "7-eleven"},
        {"s and p five hundred index", "S&P 500 index"},
        {"for example", "e.g."},
        {"For example", "E.g."},
        {"Doctor Jones", "Dr. Jones"},
        {"DOCTOR", "Dr."},
        {"doctors", "dr.s"},
        {"saints and doctors", "st.s and dr.s"},
        {"the doctor and the doctor", "the dr. and the doctor"},
        {"misses and mister smith", "mrs. and mr. smith"},
        {"  doctor  ", "  dr.  "},                       // the working text is the untrimmed input
        {"\u00C9doctor", "\u00C9dr."},
        {"hello", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(whitelist::parse(c.text), c.written) << c.text;
}

TEST(Whitelist, FindsKeysBehindCharactersThatLowercaseToSeveral) {
    // «İ» lowercases to two code points; the replacement must still land on "DOCTOR".
    EXPECT_EQ(whitelist::parse("\u0130\u0130 DOCTOR x"), "\u0130\u0130 Dr. x");
    EXPECT_EQ(whitelist::parse("\u039F\u03A3 MISTER"), "\u039F\u03A3 Mr.");
}

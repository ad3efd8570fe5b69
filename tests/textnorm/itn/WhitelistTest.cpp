/*
 * Checks the replacement of fixed phrases by their written forms, through two entry points.
 * whitelist::parse takes a whole text and may replace a title inside it, while parse_phrase takes
 * one phrase together with what stands before and after it. Both give nullopt when nothing is
 * replaced, so a caller can tell that from a rewritten text.
 */
#include "textnorm/itn/Whitelist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace whitelist = textnorm::itn::whitelist;

// Two kinds of key behave differently. "r t x" must be the whole text, so "the r t x card" gives
// nothing, while "doctor" is also found among other words, and what surrounds it stays as typed.
// Each occurrence is judged by itself: in "the doctor and doctor who" the first follows "the" and
// stays, the second becomes "dr.". The abbreviation takes a capital when the typed key starts with
// one.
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
        // Keys are whole words; a title is abbreviated before a name, not after a determiner.
        {"doctors", none},
        {"saints and doctors", none},
        {"the doctor and the doctor", none},
        {"the doctor and doctor who", "the doctor and dr. who"},
        {"misses and mister smith", "misses and mr. smith"},
        {"i need to see a doctor", none},
        {"a doctor's appointment", none},
        {"he misses her", none},
        {"call doctor patel", "call dr. patel"},
        {"saint louis", "st. louis"},
        {"  doctor  ", "  dr.  "},                       // the working text is the untrimmed input
        {"\u00C9doctor", none},
        {"for examples", none},
        {"hello", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(whitelist::parse(c.text), c.written) << c.text;
}

// DOCTOR starts at byte 5 of the typed text but at byte 7 of its lowercased form, so an offset
// from one can't be used in the other.
TEST(Whitelist, FindsKeysBehindCharactersThatLowercaseToSeveral) {
    // «İ» lowercases to two code points; the replacement must still land on "DOCTOR".
    EXPECT_EQ(whitelist::parse("\u0130\u0130 DOCTOR x"), "\u0130\u0130 Dr. x");
    // These Greek letters take two bytes in either case, so offsets do not move here; the capitals
    // must still come back as typed.
    EXPECT_EQ(whitelist::parse("\u039F\u03A3 MISTER"), "\u039F\u03A3 Mr.");
}

// The neighbours only decide whether a title may be abbreviated and never appear in the result.
// "doctor" is written after "call" but not after "the", "a" or "my", nor before an apostrophe. "r
// t x" is no title, so "the" before it does not matter. The phrase itself must match in full: "for
// example" with "comma" after it is written, but "for example comma" as the phrase is not.
TEST(Whitelist, APhraseOfASentenceIsExactlyItsWords) {
    struct Case { std::string text, before, after; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"for example", "", "comma", "e.g."},
        {"For Example", "said", "", "E.g."},
        {"for example comma", "", "", none},
        {"doctor", "call", "patel", "dr."},
        {"Doctor", "", "Who", "Dr."},
        {"doctor", "the", "said", none},
        {"doctor", "a", "", none},
        {"doctor", "", "'", none},  // «doctor's appointment»
        {"doctor", "my", "patel", none},
        {"saint", "in", "louis", "st."},
        {"saint", "the", "louis", none},
        {"r t x", "the", "card", "RTX"},
        {"twenty four seven", "open", "", "24/7"},
        {"fifty fifty", "a", "chance", "50/50"},
        {"twenty twenty vision", "have", "", "20/20 vision"},
        {"twenty twenty", "in", "", none},
        {"", "", "", none},
    };
    for (const auto& c : cases) EXPECT_EQ(whitelist::parse_phrase(c.text, c.before, c.after), c.written) << c.text;
}

/*
 * Checks the reading of digits followed by an ordinal suffix. A suffix that fits the number gives
 * an ordinal, and one that does not gives the number followed by the letters. Signs, decimals,
 * capital suffixes and inner spaces are refused.
 */
#include "textnorm/tn/Ordinal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

TEST(WrittenOrdinal, ReadsNumbersWithTheirSuffix) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // The last two digits decide before the last one: 111 ends in 11 and takes "th", not "st".
    // With a wrong suffix, 22 is still read as a number but 103 digit by digit, and 1,03 loses its
    // comma first.
    const Case cases[] = {
        {"1st", "first"},
        {"22nd", "twenty second"},
        {"3rd", "third"},
        {"11th", "eleventh"},
        {"12th", "twelfth"},
        {"13th", "thirteenth"},
        {"111th", "one hundred eleventh"},
        {"0th", "zeroth"},
        {" 21st ", "twenty first"},
        {"1,000th", "one thousandth"},
        {"1,000,000th", "one millionth"},
        {"1000000000000000000th", "one quintillionth"},
        // A suffix that does not fit: the number, then the letters.
        {"11st", "eleven st"},
        {"1th", "one th"},
        {"22th", "twenty two th"},
        {"103th", "one zero three th"},
        {"1,03th", "one zero three th"},
        {"9223372036854775808th", none},  // beyond the signed 64-bit range
        {"1ST", none},
        {"-1st", none},
        {"st", none},
        {",st", none},
        {"1.5th", none},
        {"1 st", none},
        {"1", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::ordinal::parse(c.text), c.spoken) << c.text;
}

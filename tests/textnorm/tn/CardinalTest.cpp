/*
 * Pins how a whole number in writing is read, either as an amount in number words or as a code
 * spelled digit by digit, with nullopt for text that is not such a number.
 */
#include "textnorm/tn/Cardinal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

// A minus sign or a comma forces the amount reading, so "-10000" is "minus ten thousand" although
// "10000" is spelled out, and "-0012" loses its leading zeros. Outer spaces are trimmed, but an
// inner one, as in "1 000", makes the parser decline.
TEST(WrittenCardinal, ReadsIntegersAndSpellsCodes) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // The longest reading is 1999 times 10^18, hence "nineteen hundred ninety nine quintillion",
    // the last group below the 2×10^21 limit. Forty nines come to almost 10^40, well past 2^128
    // (about 3.4×10^38), so that row covers a value too large to hold, not just one without words.
    const Case cases[] = {
        {" 42 ", "forty two"},
        {"7", "seven"},
        {"2024", "two thousand twenty four"},
        {"9999", "nine thousand nine hundred and ninety nine"},
        {"10000", "one zero zero zero zero"},       // five digits or more: a code
        {"0123", "zero one two three"},             // a leading zero: a code
        {"00", "zero zero"},
        {"0", "zero"},
        {"10,000", "ten thousand"},                 // commas make it an amount
        {"1,2,3", "one hundred and twenty three"},  // wherever they stand
        {"12,34", "one thousand two hundred and thirty four"},
        {"-5", "minus five"},
        {"-0", "minus zero"},
        {"-0012", "minus twelve"},
        {"-10000", "minus ten thousand"},
        {"1,999,999,999,999,999,999,999", "nineteen hundred ninety nine quintillion nine hundred ninety nine "
                                          "quadrillion nine hundred ninety nine trillion nine hundred ninety nine "
                                          "billion nine hundred ninety nine million nine hundred ninety nine "
                                          "thousand nine hundred and ninety nine"},
        // From 2×10^21 on there are no words, and past 2^128 no value.
        {"2,000,000,000,000,000,000,000", none},
        {"-3,000,000,000,000,000,000,000", none},
        {"-" + std::string(40, '9'), none},
        {"1" + std::string(40, ',') + "5", "fifteen"},
        {"1.5", none},
        {"+3", none},
        {"1 000", none},
        {"-", none},
        {",", none},
        {"-,", none},
        {"--5", none},
        {"5-", none},
        {"\u0665", none},                           // a digit of another script
        {"", none},
        {"   ", none},
    };
    // The input is streamed into the message because all rows share this one line, and EXPECT_EQ
    // lets the later rows run after a failure.
    for (const auto& c : cases) EXPECT_EQ(tn::cardinal::parse(c.text), c.spoken) << c.text;
}

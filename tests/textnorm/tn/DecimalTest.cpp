/*
 * Pins the reading of numbers with a decimal point and of numbers followed by a scale word or
 * letter. Plain integers and numbers with commas are declined.
 */
#include "textnorm/tn/Decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

// The integer part is read as a number and the digits after the point one at a time, so "2.50"
// keeps its final "zero". A whole number is accepted only with a scale: "-2 million" is read and
// "-5" is not.
TEST(WrittenDecimal, ReadsPointNumbersAndScales) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // The integer part is held to the signed 64-bit range: 9223372036854775807 is 2^63 - 1 and is
    // read, while one more makes the parser decline.
    const Case cases[] = {
        {"3.14", "three point one four"},
        {"2.50", "two point five zero"},
        {"-0.5", "minus zero point five"},
        {".5", "point five"},
        {"-.5", "minus point five"},
        {"12345.67", "twelve thousand three hundred forty five point six seven"},
        {"1." + std::string(30, '5'), "one point" + [] {
             // Builds thirty times " five", each word bringing its own leading space after "one
             // point". Thirty digits do not fit a 64-bit integer, so the row fails if the fraction
             // is ever converted to one instead of being spelled digit by digit.
             std::string words;
             for (int k = 0; k < 30; ++k) words += " five";
             return words;
         }()},
        {"1.5 million", "one point five million"},
        {"1.5million", "one point five million"},
        {"-2 million", "minus two million"},
        {"7 quintillion", "seven quintillion"},
        {"3 quadrillion", "three quadrillion"},
        {"2 trillion", "two trillion"},
        {"4 billion", "four billion"},
        {"9 thousand", "nine thousand"},
        {"2.5 K", "two point five K"},
        {"2 M", "two M"},
        {"2.5K", none},                // a letter needs a space before it
        {"2.5 k", none},               // and must be a capital
        {"1.5 Million", none},
        {"billion", none},
        {" million", none},
        {"K", none},
        {" K", none},
        {"5.", none},                  // nothing after the point
        {"-5", none},                  // an integer is the cardinal parser's
        {"5", none},
        {"1,000.5", none},
        {"1.2.3", none},
        {"1 .5", none},
        {"--1.5", none},
        {"+1.5", none},
        {"9223372036854775808.5", none},  // the integer part beyond the signed 64-bit range
        {"9223372036854775807.5", "nine quintillion two hundred twenty three quadrillion three hundred seventy two "
                                  "trillion thirty six billion eight hundred fifty four million seven hundred "
                                  "seventy five thousand eight hundred seven point five"},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::decimal::parse(c.text), c.spoken) << c.text;
}

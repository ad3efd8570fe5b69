/*
 * Checks that ordinal::parse turns a text that is wholly an ordinal into digits with the right
 * suffix, and gives nullopt for anything else. One table covers suffixes and grammar; a second
 * test walks up to the signed 64-bit limit and one step past it.
 */
#include "textnorm/itn/Ordinal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ordinal = textnorm::itn::ordinal;

// The suffix depends on the last two digits, not the last alone: 101 ends in 01 and takes "st",
// but 111 ends in 11 and takes "th". Extra words are not skipped, so "the first" and "first one"
// give nothing, and "a hundredth" fails although "hundredth" alone is 100.
TEST(Ordinal, WritesOrdinalsWithTheirSuffixes) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"first", "1st"},
        {"second", "2nd"},
        {"Third", "3rd"},
        {"zeroth", "0th"},
        {"eleventh", "11th"},
        {"twelfth", "12th"},
        {"thirteenth", "13th"},
        {"twenty second", "22nd"},
        {"one hundred and first", "101st"},
        {"one hundred eleventh", "111th"},
        {"one hundred twelfth", "112th"},
        {"three thousandth", "3000th"},
        {"hundredth", "100th"},
        {"one hundredth", "100th"},
        {"ninety third", "93rd"},
        {"two thousand and twenty first", "2021st"},
        {"twenty eleventh", none},
        {"twenty and first", none},  // "and" joins only after "hundred" or a scale word
        {"one second", none},
        {"the first", none},
        {"a hundredth", none},
        {"first one", none},
        {"", none},
        {"   ", none},
    };
    for (const auto& c : cases) EXPECT_EQ(ordinal::parse(c.text), c.written) << c.text;
}

// Covers overflow in the final addition, in the multiplication by a scale word, and in the words
// before the ordinal. Signed overflow is undefined behaviour in C++, so it can't be detected
// reliably from a wrapped result.
TEST(Ordinal, ValuesBeyondSigned64BitsGiveNothing) {
    // 9,223,372,036,854,775,800 in words; the largest signed 64-bit value is 7 more.
    const std::string words =
        "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six "
        "billion eight hundred fifty four million seven hundred seventy five thousand eight hundred";
    // 9223372036854775800 + 7 is exactly the largest value and must still be written; "eighth"
    // below is one more.
    EXPECT_EQ(ordinal::parse(words + " seventh"), "9223372036854775807th");
    EXPECT_EQ(ordinal::parse(words + " eighth"), std::nullopt);
    EXPECT_EQ(ordinal::parse("nine quintillion millionth"), std::nullopt);  // the product leaves the range
    EXPECT_EQ(ordinal::parse("ten quintillion tenth"), std::nullopt);       // the words before it do
}

/*
 * Pins how amounts with a currency symbol are spoken. The first test covers amount_words, which
 * decides where "and" goes in a whole number. The second runs full strings through money::parse:
 * whole units with cents, long decimals, scales such as "million" or "k", and rates such as "/hr".
 * Its closing rows list text that is not money or does not fit the number range.
 */
#include "textnorm/tn/Money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tn = textnorm::tn;

// "and" comes before the last two digits when they are not zero and something larger stands before
// them, even without a hundred: 12045 gives "twelve thousand and forty five". In 1000100 the last
// two digits are zero, so there is no "and". The cardinal parser differs and reads 2024 as "two
// thousand twenty four".
TEST(WrittenMoney, AmountWordsPlaceAnd) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "zero"},
        {-5, "minus five"},
        {105, "one hundred and five"},
        {1000, "one thousand"},
        {12000, "twelve thousand"},
        {12045, "twelve thousand and forty five"},
        {12345, "twelve thousand three hundred and forty five"},
        {1000005, "one million and five"},
        {1000100, "one million one hundred"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(tn::money::amount_words(n), words) << n;
}

// The number of decimal places left after trailing zeros are dropped picks the reading. "$1.500"
// counts as one place and gives fifty cents, while "$1.1250" counts as three and is read as a
// decimal, with its final zero still spoken. Zero whole units are left out when there are cents,
// so "$0.01" is "one cent", but "$0.00" is "zero dollars".
TEST(WrittenMoney, ReadsAmountsAfterACurrencySymbol) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // A scaled amount takes the plural even for one, as in "one million dollars", while yen and
    // won have the same form for any amount. A minus must stand before the symbol, either as a
    // hyphen or as U+2212, so "-$5" is read and "$-5" is not. Rate units are matched in lower case
    // only. The largest amount is 2^63 - 1, and the same number plus one is declined.
    const Case cases[] = {
        {"$1", "one dollar"},
        {"$5", "five dollars"},
        {" $5 ", "five dollars"},
        {"$ 5", "five dollars"},
        {"$0", "zero dollars"},
        {"$12,045", "twelve thousand and forty five dollars"},
        {"$1,000,000", "one million dollars"},
        {"$1,000,005", "one million and five dollars"},
        {"US$1", "one us dollar"},
        {"US$5", "five us dollars"},
        {"\u00A5100", "one hundred yen"},
        {"\u20A91", "one won"},
        // Whole units and cents; trailing zeros do not count as places.
        {"$1.50", "one dollar fifty cents"},
        {"$1.500", "one dollar fifty cents"},
        {"$1.05", "one dollar five cents"},
        {"$1.00", "one dollar"},
        {"$0.00", "zero dollars"},
        {"$0.01", "one cent"},
        {"$.99", "ninety nine cents"},
        {"$2.5", "two dollars fifty cents"},
        {"$5.", "five dollars"},
        {"$1,234.56", "one thousand two hundred and thirty four dollars fifty six cents"},
        {"\u00A31.01", "one pound one penny"},
        {"\u00A32.50", "two pounds fifty pence"},
        {"\u20AC3.20", "three euros twenty cents"},
        {"\u00A51.50", "one yen fifty sen"},
        // Three places or more: a decimal amount.
        {"$1.125", "one point one two five dollars"},
        {"$1.1250", "one point one two five zero dollars"},
        {"$.125", "point one two five dollars"},
        // Scales.
        {"$5 million", "five million dollars"},
        {"$1 million", "one million dollars"},
        {"$1,000 million", "one thousand million dollars"},
        {"$1.5 million", "one point five million dollars"},
        {"$2.5B", "two point five billion dollars"},
        {"$5k", "five thousand dollars"},
        {"$5K", "five thousand dollars"},
        {"$5 K", "five thousand dollars"},
        {"$3t", "three trillion dollars"},
        {"$2 thousand", "two thousand dollars"},
        {"\u00A31m", "one million pounds"},
        {"$1.2.3 million", "one point two three dollars"},  // two points: the scale is dropped
        {"$1,5.5 million", none},                          // no commas before a scaled point
        {"$5. million", none},                             // nothing to read after the point
        {"$.5 million", none},
        // Rates.
        {"$15/hr", "fifteen dollars per hour"},
        {"$0.99/min", "ninety nine cents per minute"},
        {"$2,000/mo", "two thousand dollars per month"},
        {"$5 / wk", "five dollars per week"},
        {"$100/d", "one hundred dollars per day"},
        {"$9/yr", "nine dollars per year"},
        {"$1/sec", "one dollar per second"},
        {"$5/x", none},
        {"$5/HR", none},
        {"5/hr", none},
        {"$5/hr/hr", none},
        // Not money.
        {"$", none},
        {"US$", none},
        {"\u00A3", none},
        {"5 dollars", none},
        {"5$", none},
        {"-$5", "minus five dollars"},
        {"\u2212\u00A32.50", "minus two pounds fifty pence"},
        {"--$5", none},
        {"-$", none},
        {"$-5", none},
        {"$+5", none},
        {"$5 each", none},
        {"$5 Million", none},
        {"$five", none},
        {"$9223372036854775808", none},   // beyond the signed 64-bit range
        {"$9,223,372,036,854,775,807", "nine quintillion two hundred twenty three quadrillion three hundred seventy "
                                       "two trillion thirty six billion eight hundred fifty four million seven "
                                       "hundred seventy five thousand eight hundred and seven dollars"},
        {"$,.,,,", none},
        {"$1.5.0", none},
        {"$1.,", none},
        {"", none},
    };
    // The streamed text identifies the failing row, which matters here because many inputs differ
    // by a single character.
    for (const auto& c : cases) EXPECT_EQ(tn::money::parse(c.text), c.spoken) << c.text;
}

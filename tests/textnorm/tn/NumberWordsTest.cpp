/*
 * Checks how whole numbers become English words, from a single group up to 128-bit values. Groups
 * below 2000 are joined with scale words up to quintillion, either plainly or with an "and" near
 * the end. Separate checks cover digits read one at a time and cardinals turned into ordinals by
 * changing their last word. Each expected value is the exact text, so spacing and letter case
 * count.
 */
#include "textnorm/tn/NumberWords.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tn = textnorm::tn;

TEST(NumberWords, GroupsOfUpTo1999) {
    // Hundreds are counted past nine, so 1500 is 15 hundreds, "fifteen hundred", and 1000 is "ten
    // hundred". Zero gives an empty string here, while number_to_words and number_to_words_and say
    // "zero" for it.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, ""},
        {7, "seven"},
        {19, "nineteen"},
        {40, "forty"},
        {42, "forty two"},
        {115, "one hundred fifteen"},
        {300, "three hundred"},
        {1000, "ten hundred"},
        {1500, "fifteen hundred"},
        {1999, "nineteen hundred ninety nine"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(tn::chunk_to_words(n), words) << n;
    // Past the groups it is meant for it still reads without indexing past its words.
    EXPECT_EQ(tn::chunk_to_words(2500), "twenty five hundred");
    // 4294967295 holds 42949672 hundreds, so the wording is left open and only a non-empty result
    // is required.
    EXPECT_FALSE(tn::chunk_to_words(std::numeric_limits<std::uint32_t>::max()).empty());
}

TEST(NumberWords, SignedValuesWithoutAnd) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Spells 9223372036854775807. The minimum has a magnitude one larger, ending in 808, so its
    // row cuts the five letters of "seven" and puts "eight" there. That magnitude does not fit in
    // int64_t, so negating the minimum would overflow.
    const std::string maxWords =
        "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six billion "
        "eight hundred fifty four million seven hundred seventy five thousand eight hundred seven";
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "zero"},
        {-1, "minus one"},
        {-7, "minus seven"},
        {105, "one hundred five"},
        {1001, "one thousand one"},
        {2024, "two thousand twenty four"},
        {1000000, "one million"},
        {1000001, "one million one"},
        {1000100, "one million one hundred"},
        {max, maxWords},
        {min, "minus " + maxWords.substr(0, maxWords.size() - 5) + "eight"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(tn::number_to_words(n), words) << n;
}

TEST(NumberWords, AndAfterTheLastHundredOnly) {
    // Typed as 128 bits so that the products below are computed at that width: 2000 quintillion is
    // far past the 64-bit limit.
    const textnorm::UInt128 quintillion = 1'000'000'000'000'000'000ULL;
    const std::optional<std::string> none;
    // The "and" needs both a hundred and a remainder in the last group: 1105 has them, 1005 has no
    // hundred and 1100 has no remainder. In 105000 the hundred belongs to the thousands, so it
    // gets none.
    const std::pair<textnorm::UInt128, std::optional<std::string>> cases[] = {
        {0, "zero"},
        {100, "one hundred"},
        {101, "one hundred and one"},
        {105, "one hundred and five"},
        {999, "nine hundred and ninety nine"},
        {1005, "one thousand five"},
        {1100, "one thousand one hundred"},
        {1105, "one thousand one hundred and five"},
        {2024, "two thousand twenty four"},
        {105000, "one hundred five thousand"},
        {quintillion * 15 + 305, "fifteen quintillion three hundred and five"},
        {quintillion * 1000, "ten hundred quintillion"},
        {quintillion * 2000 - 1,
         "nineteen hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine "
         "trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
         "thousand nine hundred and ninety nine"},
        // No scale word above quintillion: from 2×10^21 on there are no words.
        {quintillion * 2000, none},
        {~textnorm::UInt128{0}, none},
    };
    // The number is not added to the message here, so a failing row has to be found by its words.
    for (const auto& [n, words] : cases) EXPECT_EQ(tn::number_to_words_and(n), words);
}

TEST(NumberWords, DigitsOneByOne) {
    // The leading zero is spoken because characters are read, not a numeric value.
    EXPECT_EQ(tn::spell_digits("042"), "zero four two");
    EXPECT_EQ(tn::spell_digits("4,2a"), "four two");
    EXPECT_EQ(tn::spell_digits("\u0664\u0662"), "");  // Arabic-Indic digits are not read
    EXPECT_EQ(tn::spell_digits("abc"), "");
    EXPECT_EQ(tn::spell_digits(""), "");
}

TEST(NumberWords, OrdinalWords) {
    // When the last word is in the map the text is rebuilt with single spaces; otherwise "th" is
    // appended to the text as it came. Blank text has no last word and comes back unchanged.
    EXPECT_EQ(tn::cardinal_to_ordinal("twenty one"), "twenty first");
    EXPECT_EQ(tn::cardinal_to_ordinal("one  hundred"), "one hundredth");  // spacing collapses
    EXPECT_EQ(tn::cardinal_to_ordinal("one  quintillion"), "one  quintillionth");  // kept in the fallback
    EXPECT_EQ(tn::cardinal_to_ordinal("twelve"), "twelfth");
    EXPECT_EQ(tn::cardinal_to_ordinal("Twelve"), "Twelveth");  // the map is case-sensitive
    EXPECT_EQ(tn::cardinal_to_ordinal("  "), "  ");
    EXPECT_EQ(tn::cardinal_to_ordinal(""), "");

    // The sign stays in front and only the last word changes: 101 is "one hundred one", then "one
    // hundred first".
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "zeroth"},
        {1, "first"},
        {-1, "minus first"},
        {21, "twenty first"},
        {101, "one hundred first"},
        {1000, "one thousandth"},
        {1000000000000000LL, "one quadrillionth"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(tn::number_to_ordinal_words(n), words) << n;
}

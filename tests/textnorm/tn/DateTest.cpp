/*
 * Pins the reading of dates, decades, quarters, eras and bare years. Two tests cover the helpers
 * for years, months, days and joining, and the last runs whole strings through date::parse by way
 * of expectParserTable. The helpers' limits return in that table: a day outside 1 to 31 or a month
 * outside 1 to 12 makes the whole date nullopt. A third string in a row gives the reading inside a
 * sentence, where another parser may take what this one leaves.
 */
#include "textnorm/tn/Date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace date = textnorm::tn::date;
using textnorm::test::ParserCase;

// The last two digits are split from the rest and each part is read alone: 1984 gives 19 and 84,
// and 12345 gives 123 and 45. A remainder of 1 to 9 gets "oh", and 0 gives "hundred". Whole
// thousands such as 1000 and 2000, and 2005, are read as plain numbers instead, but 3005 is back
// to "thirty oh five".
TEST(WrittenDate, YearsReadInPairsWithOhAndRoundForms) {
    // The last row is the largest 32-bit unsigned value, split into 42949672 and 95, so the
    // leading part needs words up to the millions.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, "zero"},
        {7, "seven"},
        {105, "one oh five"},
        {150, "one fifty"},
        {500, "five hundred"},
        {1000, "one thousand"},
        {1066, "ten sixty six"},
        {1900, "nineteen hundred"},
        {1905, "nineteen oh five"},
        {1984, "nineteen eighty four"},
        {2000, "two thousand"},
        {2005, "two thousand five"},
        {2010, "twenty ten"},
        {2024, "twenty twenty four"},
        {2100, "twenty one hundred"},
        {3005, "thirty oh five"},
        {12345, "one hundred twenty three forty five"},
        {4294967295U, "forty two million nine hundred forty nine thousand six hundred seventy two ninety five"},
    };
    for (const auto& [year, spoken] : cases) EXPECT_EQ(date::verbalize_year(year), spoken) << year;
}

TEST(WrittenDate, MonthsDaysAndTheirWords) {
    // Outer spaces, letter case and trailing dots are ignored, but the rest must be a full name or
    // a known short form, so "Janu" fails below.
    EXPECT_EQ(date::parse_month(" Sept. "), "september");
    EXPECT_EQ(date::parse_month("JAN"), "january");
    EXPECT_EQ(date::parse_month("may.."), "may");
    EXPECT_EQ(date::parse_month("Janu"), std::nullopt);
    EXPECT_EQ(date::parse_day("5th"), 5U);
    EXPECT_EQ(date::parse_day("1th"), 1U);  // any suffix after any number
    EXPECT_EQ(date::parse_day("31"), 31U);
    EXPECT_EQ(date::parse_day("0005"), 5U);
    EXPECT_EQ(date::parse_day("32"), std::nullopt);
    EXPECT_EQ(date::parse_day("0"), std::nullopt);
    // Twenty nines exceed even an unsigned 64-bit integer, so this row covers a failed conversion,
    // while "32" covers the range check.
    EXPECT_EQ(date::parse_day("99999999999999999999"), std::nullopt);
    EXPECT_EQ(date::ordinal_word(22), "twenty second");
    EXPECT_EQ(date::ordinal_word(0), "zeroth");
    EXPECT_EQ(date::ordinal_word(40), "fortyth");
    EXPECT_EQ(date::month_num_name(12), "december");
    EXPECT_EQ(date::month_num_name(0), std::nullopt);
    EXPECT_EQ(date::month_num_name(13), std::nullopt);
    // A two-digit year keeps its zero as "zero five", unlike the "oh five" of a four-digit year.
    // This is why "1/5/05" ends in "zero five" in the table below.
    EXPECT_EQ(date::parse_year_field("05"), "zero five");
    EXPECT_EQ(date::parse_year_field("10"), "ten");
    EXPECT_EQ(date::parse_year_field("123"), std::nullopt);
    EXPECT_EQ(date::parse_year_field(" 24"), std::nullopt);  // not trimmed
    EXPECT_EQ(date::pluralize_decade_word("hundred"), "hundreds");
    // No plural exists for "zero", which agrees with "00s" being refused as a decade.
    EXPECT_EQ(date::pluralize_decade_word("zero"), std::nullopt);
    // The flag asks for a comma before the year and has no effect without one. It matches the
    // difference between "Jan 5, 2024" and "Jan 5 2024" below.
    EXPECT_EQ(date::with_year("may first", std::nullopt, true), "may first");
    EXPECT_EQ(date::with_year("may first", "twenty ten", true), "may first, twenty ten");
}

TEST(WrittenDate, ReadsDatesDecadesQuartersErasAndYears) {
    const std::optional<std::string> none;
    // In numeric dates 4/5 is april fifth, while 13/01 must start with the day and takes the "the
    // ... of" form; 13/13 fits neither order. A decade has to end in 0, so "1995s" is refused.
    // "1990 s" with a space is also a decade, and the measure parser declines that same text.
    const ParserCase cases[] = {
        // Month names.
        {"Jan 5, 2024", "january fifth, twenty twenty four"},
        {"Jan 5 2024", "january fifth twenty twenty four"},
        {"5-Jan-2024", "the fifth of january twenty twenty four"},
        // The date parser drops a mark after the year; in a sentence the mark stays.
        {"5 January 2024.", "the fifth of january twenty twenty four", "the fifth of january twenty twenty four."},
        {"Jan 5,", "january fifth", "january fifth,"},
        {"Feb 31", "february thirty first"},
        {"the 5th January", "the fifth of january"},
        {"January 2024", none},
        {"5th of January", none},
        // Numeric dates: month first unless the first number is 13 or more.
        {"4/5/2024", "april fifth twenty twenty four"},
        {"12.25.1999", "december twenty fifth nineteen ninety nine"},
        {"13/01/2024", "the thirteenth of january twenty twenty four"},
        {"13.01.24", "the thirteenth of january twenty four"},
        {"1/5/05", "january fifth zero five"},
        {"1/5/24", "january fifth twenty four"},
        {"Jan/5/24", "january fifth twenty four"},
        {"2024-01-05", "january fifth twenty twenty four"},
        {"+999-01-05", "january fifth nine ninety nine"},
        {"13/13/2024", none},
        {"32/1/2024", none},
        {"1/5/123", none},
        {"2024-13-05", none},
        {"20x4-01-05", none},
        {"0/5/2024", none},
        {"4/5", none},
        // Decades.
        {"1990s", "nineteen nineties"},
        {"1990 s", "nineteen nineties"},
        {"1900s", "nineteen hundreds"},
        {"2000s", "two thousands"},
        {"2010s", "twenty tens"},
        {"'90s", "nineties"},
        {"90s", "nineties"},
        {"10s", "tens"},
        {"00s", none},
        {"1995s", none},
        {"1990's", none},
        {"'s", none},
        // Quarters, eras, bare years.
        {"3Q 2024", "the third quarter of twenty twenty four"},
        {"1Q24", "the first quarter of twenty four"},
        {"Q3 2024", none},
        {"5Q24", none},
        {"500 B.C.", "five hundred BC"},
        {"44 bc", "forty four BC"},
        {"2024 CE", none},
        {"1984", "nineteen eighty four"},
        {"2099", "twenty ninety nine"},
        {"1001", "ten oh one"},
        {"1000", none, "one thousand"},  // left to the cardinal
        {"2000", none, "two thousand"},
        {"999", none, "nine hundred and ninety nine"},
        {"", none},
    };
    textnorm::test::expectParserTable(date::parse, cases);
}

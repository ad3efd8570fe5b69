/*
 * Checks how spoken dates become written ones, and which number words are refused because they
 * could be something else. The main parser takes a whole span and returns either the written date
 * or nothing. A separate entry point reads year-like pairs such as "twenty twenty", for use when
 * the words before have already announced a year. The last tests cover the year and month lookups
 * and the copying of typed month names.
 */
#include "textnorm/itn/Date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace date = textnorm::itn::date;

// The whole span must be a date: one unknown word, as in "march three banana", gives nothing
// rather than a partial result. Month names come out in the letter case they were typed in.
TEST(Date, ReadsEachShapeOfSpokenDate) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    // Two groups combine as hundreds plus the rest: "twenty one twenties" is 21 * 100 + 20, so
    // "2120s", and "ten seventies" is 10 * 100 + 70. Without the first group the decade stays
    // short, as "80s". Standing alone, "twelve thirty" is taken as a year but "ten thirty" is not.
    const Case cases[] = {
        // Quarters.
        {"fourth quarter of nineteen ninety nine", "Q4 1999"},
        {"first quarter of twenty twenty four", "Q1 2024"},
        {"first quarter of banana", none},
        // Eras.
        {"five hundred b c", "500BC"},
        {"nineteen eighty four a d", "1984AD"},
        {"twenty twenty one ad", "2021AD"},
        {"forty four b c", "44BC"},  // one number, not the years 4004
        {"one hundred bc", "100BC"},
        {"banana b c", none},
        // Decades.
        {"nineteen eighties", "1980s"},
        {"eighties", "80s"},
        {"twenty one twenties", "2120s"},
        {"ten seventies", "1070s"},
        {"the eighties", none},
        // Day of a month.
        {"the fifth of January", "5 January"},
        {"the first of may", "1 may"},
        {"the twenty first of march twenty twenty four", "21 march 2024"},
        {"The Twenty First Of MARCH", "21 MARCH"},
        {"the fifth of banana", none},
        {"the five of may", none},
        // Month and year, month and day.
        {"june twenty twenty four", "june 2024"},
        {"June twenty twenty four", "June 2024"},
        {"january twenty twenty four", "january 2024"},  // the year is tried before the day
        {"January twenty first twenty twenty four", "January 21 2024"},
        {"January fifth", "January 5"},
        {"january thirty second", "january 32"},  // an ordinal day has no range
        {"January twenty", "January 20"},
        {"january forty", none},  // a cardinal day is 1 to 31
        {"march third nineteen ninety", "march 3 1990"},
        {"march three", "march 3"},
        {"march three nineteen ninety", "march 3 1990"},  // a day and a year
        {"march three banana", none},
        // Years alone.
        {"nineteen eighty four", "1984"},
        {"nineteen oh five", "1905"},
        {"nineteen o five", "1905"},
        {"two thousand and five", "2005"},
        {"two thousand", "2000"},
        {"two thousand twenty four", "2024"},
        {"one thousand nine hundred", "1900"},
        {"twenty twenty four", "2024"},
        {"twenty nineteen", "2019"},
        {"twenty ten", "2010"},
        {"twelve thirty", "1230"},
        {"nineteen ninety", "1990"},
        {"twenty twenty", none},
        {"twenty fifty", none},
        {"twenty four seven", none},  // the years of a century are said as one number
        {"nineteen six seven", none},
        {"ten thirty", none},
        {"twenty five", none},
        {"may", none},
        {"january", none},
        {"twenty", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(date::parse(c.text), c.written) << c.text;
}

// Two words that are also two numbers read as a year where the words before them say one.
TEST(Date, AnnouncedYearsOfTwoNumbers) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    // The first word gives the century: "ten sixty six" is 10 * 100 + 66 = 1066. A single digit
    // needs "oh" before it, so "ten oh five" is 1005 while "ten five" is refused. Most refusals
    // here are shapes that are no pair of this kind, and a third number is not dropped but fails
    // the whole text.
    const Case cases[] = {
        {"twenty twenty", "2020"},
        {"Twenty Thirty", "2030"},
        {"twenty ninety", "2090"},
        {"ten sixty six", "1066"},
        {"ten fifteen", "1015"},
        {"ten oh five", "1005"},
        {"ten ten", "1010"},
        {"ten five", none},
        {"ten oh oh", none},
        {"ten twenty twenty", none},
        {"twenty five", none},
        {"twenty twenty two", none},  // the date parser reads it with no cue
        {"nineteen eighty", none},
        {"twenty", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(date::parse_announced_year(c.text), c.written) << c.text;
}

TEST(Date, YearsAndMonths) {
    EXPECT_EQ(date::parse_year_number("nineteen eighty four"), std::int64_t{1984});
    // Looser than the date parser, which refuses these same words: the two are read as 20 * 100 +
    // 5. A caller must therefore already know that a year is meant.
    EXPECT_EQ(date::parse_year_number("twenty five"), std::int64_t{2005});
    // Repeated "and" does not stop the reading.
    EXPECT_EQ(date::parse_year_number("two thousand and and five"), std::int64_t{2005});
    EXPECT_EQ(date::parse_year_number("nineteen hundred"), std::int64_t{1900});
    EXPECT_EQ(date::parse_year_number("ten thousand"), std::nullopt);  // a plain number is 100 to 9999
    // 99 falls just under the lower bound of 100, and the two words are not joined as century and
    // year either.
    EXPECT_EQ(date::parse_year_number("ninety nine"), std::nullopt);
    EXPECT_EQ(date::parse_year_number("two thousand banana"), std::nullopt);
    EXPECT_EQ(date::parse_year_number(""), std::nullopt);
    // The lookup wants the full name in lower case, so typed text has to be lowercased before it
    // is asked.
    EXPECT_EQ(date::find_month("september"), "september");
    EXPECT_EQ(date::find_month("September"), std::nullopt);
    EXPECT_EQ(date::find_month("sept"), std::nullopt);
}

// U+0130 takes two bytes in UTF-8 and its lowercase form takes a different number, so positions
// found in lowercased text need not fit the typed text.
TEST(Date, TypedMonthsKeepTheirLetters) {
    EXPECT_EQ(date::parse("\u0130stanbul the fifth of May"), std::nullopt);
    // With a month in front, "twenty twenty" is a year, though the same words alone give nothing.
    EXPECT_EQ(date::parse("MAY twenty twenty"), "MAY 2020");
    // The dotted letter does not turn the word into "may".
    EXPECT_EQ(date::parse("the fifth of M\u0130Y"), std::nullopt);
}

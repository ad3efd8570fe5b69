/*
 * Checks the reading of codes that mix letters, digits and marks. A segment renderer appends words
 * to a caller's string and reports whether it could read the segment. The parser is then run over
 * whole codes, both directly and as a sentence, where another reading may win.
 */
#include "textnorm/tn/Serial.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace serial = textnorm::tn::serial;
using textnorm::test::ParserCase;

TEST(WrittenSerial, SegmentsReadTheirDigitRunsByTheLettersAroundThem) {
    std::string out;
    EXPECT_TRUE(serial::render_segment("", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(serial::render_segment("345", out));
    EXPECT_EQ(out, "three hundred forty five");
    // Starts non-empty to show that the renderer appends and keeps what is already there.
    out = "A-";
    EXPECT_TRUE(serial::render_segment("00451", out));
    EXPECT_EQ(out, "A-zero zero four five one");
    out.clear();
    // After a letter, 123 is spelled by digit but the round 100 is read as a number.
    EXPECT_TRUE(serial::render_segment("X123Y100", out));
    EXPECT_EQ(out, "X one two three Y one hundred");
    out.clear();
    // Only the return value is checked, so nothing is settled about what a refused segment leaves
    // in the string.
    EXPECT_FALSE(serial::render_segment("A!", out));
    EXPECT_FALSE(serial::render_segment("A10000000000000000000", out));  // a round number beyond 64 bits
}

TEST(WrittenSerial, ReadsCodes) {
    const std::optional<std::string> none;
    // The slash becomes "per" before a single letter, as in 100/M, but stays a slash before MB
    // when the parser is asked directly.
    const ParserCase cases[] = {
        {"A12-345", "A twelve-three hundred forty five"},
        {"XJ-9000", "XJ-nine thousand"},
        {"B52", "B fifty two"},
        {"ABC123", "ABC one two three"},
        {"R&D2", "R and D two"},
        {"SKU-00451", "SKU-zero zero four five one"},
        // Earlier rows of the chain claim some codes in a sentence: the range, the measure.
        {"12345-6789", "one two three four five-six thousand seven hundred eighty nine",
         "one two three four five - six thousand seven hundred and eighty nine"},
        {"A4", "A four"},
        {"MP3", "MP three"},
        {"100/M", "one hundred per M"},
        {"60/s", "sixty per S", "sixty per second"},
        {"100/MB", "one hundred/MB", "one hundred per megabyte"},
        {"100/Q", "one hundred per Q"},
        {"\u20AC5X", "euro five X"},
        {"F1", none, "F1"},
        {"AB2", none, "AB2"},
        {"ABC", none},
        {"A B1", none},
        {"A1!", none},
        {"123", "one hundred twenty three", "one hundred and twenty three"},  // the cardinal answers first
    };
    textnorm::test::expectParserTable(serial::parse, cases);
}

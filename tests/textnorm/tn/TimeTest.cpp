/*
 * Checks clock times, from the small helpers up to full texts with AM or PM and a zone. One helper
 * speaks an hour and minute, another reads an unsigned 32-bit number or gives nothing. The parser
 * rows then cover the accepted separators, the ranges and the shapes left to other readings.
 */
#include "textnorm/tn/Time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace time_ = textnorm::tn::time;
using textnorm::test::ParserCase;

TEST(WrittenTime, HoursAndMinutesAndTheirNumbers) {
    // The flag matters only when the minute is zero: it adds "o'clock", which the rows below show
    // dropped before AM or PM but kept before a zone.
    EXPECT_EQ(time_::spell_hour_minute(3, 0, true), "three o'clock");
    EXPECT_EQ(time_::spell_hour_minute(3, 0, false), "three");
    EXPECT_EQ(time_::spell_hour_minute(3, 5, true), "three oh five");
    EXPECT_EQ(time_::spell_hour_minute(3, 30, false), "three thirty");
    EXPECT_EQ(time_::parse_u32(" 07 "), 7U);
    EXPECT_EQ(time_::parse_u32("4294967295"), 4294967295U);
    // One past the largest 32-bit value gives no result instead of wrapping round to 0.
    EXPECT_EQ(time_::parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(time_::parse_u32("+7"), std::nullopt);
    EXPECT_EQ(time_::parse_u32(""), std::nullopt);
}

TEST(WrittenTime, ReadsClockTimesWithMeridiemAndZone) {
    const std::optional<std::string> none;
    // Hours stop at 23, minutes and seconds at 59. A dot separates minutes only when AM or PM
    // follows, and what comes after it is a minute count, so 3.5pm is five past three, not half
    // past.
    const ParserCase cases[] = {
        {"3:30", "three thirty"},
        {"3:05", "three oh five"},
        {"03:05", "three oh five"},
        {"0:00", "zero o'clock"},
        {"12:00", "twelve o'clock"},
        {"3:00 PM", "three PM"},
        {"12:30 a.m.", "twelve thirty AM"},
        {"10:30 am EST", "ten thirty AM EST"},
        {"3:30 p.m. E.S.T", "three thirty PM EST"},
        {"3:30 p.m. E.S.T.", none},  // the final "." hides the zone
        {"15:00 UTC", "fifteen o'clock UTC"},
        {"15:00 pm", "fifteen PM"},
        {"3pmest", "three PM EST"},
        {"14:30:05", "fourteen hours thirty minutes and five seconds"},
        {"1:01:01", "one hour one minute and one second"},
        {"0:00:00", "zero hours zero minutes and zero seconds"},
        {"3 pm", "three PM"},
        {"3.30pm", "three thirty PM"},
        {"3.00pm", "three PM"},
        {"3.5pm", "three oh five PM"},
        {"24:00", none},
        {"3:60", none},
        {"3:30:60", none},
        {"1:2:3:4", none},
        {"3:", none},
        {"3", none, "three"},
        {"3.30", none, "three point three zero"},
        {"15 EST", none},
        {"24pm", none},
        {"12:00 noon", none},
        {"99999999999:00", none},
    };
    textnorm::test::expectParserTable(time_::parse, cases);
}

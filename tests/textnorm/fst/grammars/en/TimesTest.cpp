/*
 * Checks clock times, their suffixes and ranges, and whether the last period of "a.m." survives as
 * the end of a sentence.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// A whole hour has three readings: 10:00 is "ten o'clock", 14:00 "fourteen hundred", and 10:00 pm
// just "ten p m". Minutes below ten take "oh", and seconds of zero are dropped. An hour of 25 fits
// no clock, so its colon is spoken instead.
TEST(EnglishTimes, ClockTimesInTwelveAndTwentyFourHours) {
    expectReadings({
        {"at 10:30", "at ten thirty"},
        {"at 10:05", "at ten oh five"},
        {"at 10:00", "at ten o'clock"},
        {"at 09:15", "at nine fifteen"},
        {"at 14:05", "at fourteen oh five"},
        {"at 14:00", "at fourteen hundred"},
        {"at 10:30 a.m.", "at ten thirty a m."},
        {"at 10:30PM", "at ten thirty p m"},
        {"at 10:00 pm", "at ten p m"},
        {"at 9am", "at nine a m"},
        {"at 9 P.M.", "at nine p m."},
        {"at 12:30:15", "at twelve thirty and fifteen seconds"},
        // Whole hours and minutes, with seconds or without.
        {"Meet at 00:00 sharp.", "Meet at zero hundred sharp."},
        {"at 00:00:00 or 10:00:15", "at zero hundred or ten o'clock and fifteen seconds"},
        {"at 10:05:00 pm", "at ten oh five p m"},
        {"at 25:00", "at twenty five colon zero zero"},  // no clock time
    });
}
// Each end of a range is read as a time of its own, so 9:30–17:00 mixes both styles. 24:00 is
// accepted as the end of the day although 25:00 is no time.
TEST(EnglishTimes, RangesTheEndOfTheDayAndASentenceEndingInASuffix) {
    expectReadings({
        {"Open 10:00-12:00 on Mondays.", "Open ten o'clock to twelve o'clock on Mondays."},
        {"(9:30–17:00, \"late-night\" 20:00-24:00)", "(nine thirty to seventeen hundred, \"late-night\" twenty hundred to twenty four hundred)"},
        {"Open until 24:00 today.", "Open until twenty four hundred today."},
        // The period of "a.m." ends the sentence when a new one begins, but not before a
        // weekday, a month or a time zone.
        {"We met at 10 a.m. The room was cold.", "We met at ten a m. The room was cold."},
        {"It ends at 5:30 p.m. After that, \"well-earned\" rest.", "It ends at five thirty p m. After that, \"well-earned\" rest."},
        {"Meet at 10 a.m. Monday, or at 9 a.m. EST.", "Meet at ten a m Monday, or at nine a m EST."},
    });
}

#endif

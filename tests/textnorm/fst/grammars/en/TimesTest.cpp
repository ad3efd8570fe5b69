#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

TEST(EnglishTimes, ClockTimesInTwelveAndTwentyFourHours) {
    expectReadings({
        {"at 10:30", "at ten thirty"},
        {"at 10:05", "at ten oh five"},
        {"at 10:00", "at ten o'clock"},
        {"at 09:15", "at nine fifteen"},
        {"at 14:05", "at fourteen oh five"},
        {"at 14:00", "at fourteen hundred"},
        {"at 10:30 a.m.", "at ten thirty a m"},
        {"at 10:30PM", "at ten thirty p m"},
        {"at 10:00 pm", "at ten p m"},
        {"at 9am", "at nine a m"},
        {"at 9 P.M.", "at nine p m"},
        {"at 12:30:15", "at twelve thirty and fifteen seconds"},
        // Whole hours and minutes, with seconds or without.
        {"Meet at 00:00 sharp.", "Meet at zero hundred sharp."},
        {"at 00:00:00 or 10:00:15", "at zero hundred or ten o'clock and fifteen seconds"},
        {"at 10:05:00 pm", "at ten oh five p m"},
        {"at 25:00", "at twenty five:zero zero"},  // no clock time
    });
}
#endif

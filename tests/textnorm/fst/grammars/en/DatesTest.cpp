/*
 * Checks how the English grammars speak dates and years, each row pairing a written text with its
 * expected reading. The tables compile only where TEXTNORM_EMBEDS_REAL_GRAMMARS is undefined.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Slash dates are taken month first, so 3/4/2021 is March fourth; 13/12/2020 turns to day first
// because 13 can be no month. A day written before its month gains "the" unless the text already
// has it.
TEST(EnglishDates, WrittenAndNumericDates) {
    expectReadings({
        {"on March 3, 2024", "on March third twenty twenty four"},
        {"on March 3rd 2024", "on March third twenty twenty four"},
        {"on 3 March 2024", "on the third of March twenty twenty four"},
        // The article written before the day is not said twice.
        {"on the 3rd of May", "on the third of May"},
        {"The 3rd of May was sunny.", "The third of May was sunny."},
        {"by Mar. 3", "by March third"},
        {"in March 2024", "in March twenty twenty four"},
        {"on 3/4/2021", "on March fourth twenty twenty one"},
        {"on 13/12/2020", "on the thirteenth of December twenty twenty"},
        {"on 2024-03-04", "on March fourth twenty twenty four"},
        {"on 3/4/05", "on March fourth oh five"},
    });
}

// After "in" or "since" four digits split into pairs (1984, 2010), but 2005 stays "two thousand
// five". Before "people" the same 1984 is a count.
TEST(EnglishDates, YearsAreReadAsYearsWhereAWordAnnouncesThem) {
    expectReadings({
        {"in 1984", "in nineteen eighty four"},
        {"1984 people", "one thousand nine hundred eighty four people"},
        {"since 1900", "since nineteen hundred"},
        {"in 1905", "in nineteen oh five"},
        {"in 2005", "in two thousand five"},
        {"in 2000", "in two thousand"},
        {"in 2010", "in twenty ten"},
        {"in 1066", "in ten sixty six"},
        {"the 1990s", "the nineteen nineties"},
        {"the '80s and the 80s", "the eighties and the eighties"},
        {"the 2000s and the 1900s", "the two thousands and the nineteen hundreds"},
    });
}
#endif

/*
 * Checks which words before a Roman numeral turn it into a number.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Headings and events take a plain number, rulers "the" and an ordinal. "Louis I" stays, as does
// "DC", though its letters could form a numeral.
TEST(EnglishRomanNumerals, ReadWhereTheWordBeforeSaysSo) {
    expectReadings({
        {"World War II", "World War two"},
        {"Chapter IV and Part III", "Chapter four and Part three"},
        {"Super Bowl LVII", "Super Bowl fifty seven"},
        {"Louis XIV and Henry VIII", "Louis the fourteenth and Henry the eighth"},
        {"Elizabeth II", "Elizabeth the second"},
        {"I think so.", "I think so."},
        {"Louis I", "Louis I"},
        {"Washington DC", "Washington DC"},
        {"the XIV", "the XIV"},
    });
}
// After "System" even a lone V is a number.
TEST(EnglishRomanNumerals, ASystemOrReleaseIsNumberedNotCrowned) {
    expectReadings({
        {"AT&T's \"System V\" release, Version II.", "AT&T's \"System five\" release, Version two."},
    });
}
#endif

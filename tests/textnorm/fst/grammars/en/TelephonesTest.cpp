/*
 * Checks telephone numbers, which are read digit by digit whatever separates their groups, be it
 * hyphens, points or spaces.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Three and four digits are enough for a telephone number, but 555-123 is too short and falls to
// the reading of a range. A leading "+" is said as "plus", with the country code spelled out digit
// by digit.
TEST(EnglishTelephones, NumbersAreReadDigitByDigit) {
    expectReadings({
        {"Call 555-1234.", "Call five five five one two three four."},
        {"(555) 123-4567", "(five five five) one two three four five six seven"},
        {"555.123.4567", "five five five one two three four five six seven"},
        {"1-800-555-1234", "one eight zero zero five five five one two three four"},
        {"+1 555 123 4567", "plus one five five five one two three four five six seven"},
        {"+44 20 7946 0958", "plus four four two zero seven nine four six zero nine five eight"},
        {"555-123", "five hundred fifty five to one hundred twenty three"},  // too short for a number
        // After a trunk zero, every digit, the zero included.
        {"Call 020 7946 0958.", "Call zero two zero seven nine four six zero nine five eight."},
        {"0161 496 0000, please", "zero one six one four nine six zero zero zero zero, please"},
        {"her \"07700 900123\" line", "her \"zero seven seven zero zero nine zero zero one two three\" line"},
    });
}
// The brackets stay around the spoken area code, and the rest of the number must still be read as
// digits, not as the numbers 123 and 4567.
TEST(EnglishTelephones, AnAreaCodeInParenthesesBeforeGroupsApartBySpaces) {
    expectReadings({
        {"Call (555) 123 4567 now.", "Call (five five five) one two three four five six seven now."},
        {"\"Call (555) 123-4567,\" she said.", "\"Call (five five five) one two three four five six seven,\" she said."},
    });
}

#endif

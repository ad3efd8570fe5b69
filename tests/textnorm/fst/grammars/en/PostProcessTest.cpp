/*
 * Checks that "a" becomes "an" by the sound of the spoken number.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Eight, eleven and eighteen take "an", seven does not. The "a" ending "banana" must stay, being
// no word of its own.
TEST(EnglishPostProcess, TheArticleFollowsTheSpokenNumber) {
    expectReadings({
        {"a 8 hour day", "an eight hour day"},
        {"A 11 year old", "An eleven year old"},
        {"a 18th birthday", "an eighteenth birthday"},
        {"a 80s song", "an eighties song"},
        {"a 7 hour day", "a seven hour day"},
        {"an 8", "an eight"},
        {"banana 8", "banana eight"},
    });
}
#endif

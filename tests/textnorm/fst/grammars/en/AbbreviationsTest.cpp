/*
 * Pins the spoken English of titles, abbreviations and symbols as pairs of written text and
 * expected reading. The tests divide wording from the fate of an abbreviation's period at the end
 * of a text or sentence. They compile only while TEXTNORM_EMBEDS_REAL_GRAMMARS is undefined.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// "St." depends on position: saint before "Louis", street after "Main".
TEST(EnglishAbbreviations, TitlesAbbreviationsAndSymbolsAreReadAsWords) {
    expectReadings({
        {"Mr. Smith met Dr. Jones and Prof. Lee.", "mister Smith met doctor Jones and professor Lee."},
        {"e.g. apples, i.e. fruit, vs. pears", "for example apples, that is fruit, versus pears"},
        {"St. Louis is on Main St. today", "saint Louis is on Main street today"},
        {"No. 5 and #1", "number five and number one"},
        {"Tom & Jerry", "Tom and Jerry"},
        {"2 + 2 = 4", "two plus two equals four"},
        {"rock&roll", "rock&roll"},  // a mark inside a word stays
    });
}

// The final period does double duty, so "etc." yields "et cetera."; before a closing bracket it is
// dropped.
TEST(EnglishAbbreviations, AnAbbreviationEndingTheTextKeepsThePeriodAsTheSentences) {
    expectReadings({
        {"apples, pears, etc.", "apples, pears, et cetera."},
        {"Mrs. Brown, Jr.", "missus Brown, junior."},
        {"Brown Jr. said so.", "Brown junior said so."},
        {"(etc.)", "(et cetera)"},
    });
}
// A capital after "etc." keeps the period, lowercase "now" drops it, and a closing quote keeps it
// even before lowercase "and".
TEST(EnglishAbbreviations, AnAbbreviationEndingASentenceKeepsItsPeriodBeforeTheNext) {
    expectReadings({
        {"Bring pens, paper, etc. Then go.", "Bring pens, paper, et cetera. Then go."},
        {"He works at Acme Inc. The pay is good.", "He works at Acme incorporated. The pay is good."},
        {"He said, \"It's 24/7, etc.\" and left.", "He said, \"It's twenty four seven, et cetera.\" and left."},
        // A title is followed by a name, not a new sentence.
        {"Ask Dr. Smith, etc. now.", "Ask doctor Smith, et cetera now."},
    });
}

#endif

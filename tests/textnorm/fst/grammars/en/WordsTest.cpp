/*
 * Checks words that mix letters, digits and marks, and that ordinary text passes through unchanged
 * apart from its white space.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Letters keep their case and the digits after them become a number. "mp" is spelled out, while
// "COVID" and "iPhone" stay words.
TEST(EnglishWords, WordsOfLettersAndDigitsAreReadPieceByPiece) {
    expectReadings({
        {"COVID-19", "COVID nineteen"},
        {"A4 paper", "A four paper"},
        {"3D glasses", "three D glasses"},
        {"mp3 files", "m p three files"},
        {"B2B, H2O and x86", "B two B, H two O and x eighty six"},
        {"the 5G network", "the five G network"},
        {"iPhone15", "iPhone fifteen"},
    });
}

// Hyphens and slashes between plain words must survive. Runs of blanks and tabs shrink to one
// space, those at the ends go, and an empty text gives an empty result.
TEST(EnglishWords, PlainWordsAndPunctuationStayAsWritten) {
    expectReadings({
        {"Hello, world!", "Hello, world!"},
        {"\"Quoted,\" she said (quietly).", "\"Quoted,\" she said (quietly)."},
        {"don't rock-and-roll and/or", "don't rock-and-roll and/or"},
        {"café naïve 東京 😀", "café naïve 東京 😀"},
        {"  spaced\tout  ", "spaced out"},
        {"", ""},
    });
}
// The dot is "point" in V4.4 but "dot" in POSIX.1 and X.25, where 25 is then a whole number. A
// hyphen next to a number becomes a space, while one between plain words stays, as in "read-only".
// In iso-8859-1 the long number is read digit by digit.
TEST(EnglishWords, VersionsDecadesAndHyphenatedCodesInsideWords) {
    expectReadings({
        {"Update to V4.4 today, or \"v2.3\".", "Update to V four point four today, or \"v two point three\"."},
        {"As 4.2BSD did (X11R6.8 too).", "As four point two BSD did (X eleven R six point eight too)."},
        {"A mid-1990s car, a late-1980s look.", "A mid nineteen nineties car, a late nineteen eighties look."},
        {"It uses iso-8859-1 (\"x86-64\" builds).", "It uses iso eight eight five nine one (\"x eighty six sixty four\" builds)."},
        {"the read-only operations—that is, calls", "the read-only operations—that is, calls"},
        {"A \"9-to-5\" job, 2-in-1 and mp3.", "A \"nine to five\" job, two in one and m p three."},
        {"Specified in POSIX.1 (\"X.25\" too).", "Specified in POSIX dot one (\"X dot twenty five\" too)."},
        {"Naylor: “Re-Implementation of X.25.” Then 5.’", "Naylor: “Re-Implementation of X dot twenty five.” Then five.’"},
        {"see udp(7)—that is, no-ip6-dotint or IPv4-on-IPv6.", "see udp(seven)—that is, no-ip six dotint or IPv four on-IPv six."},
    });
}

#endif

#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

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
#endif

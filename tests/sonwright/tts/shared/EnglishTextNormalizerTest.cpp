/*
 * Checks how English text becomes spoken words, with a scripted engine in place of the real one.
 * The engine is asked first: an answer that differs from the text is the result, while no answer
 * or the same text hands over to the built-in passes. Text with an embedded NUL skips the engine
 * and goes straight to those passes.
 */
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/sonwright/tts/shared/ScriptedTextEngine.hpp"

using sonwright::EnglishTextNormalizer;
using ttsfrontendtest::ScriptedTextEngine;

namespace {

class EnglishTextNormalizerTest : public ttsfrontendtest::WithScriptedTextEngine {};

// Input and expected reading; equal pairs mark text that must stay as it is. Hour 13 does not go
// with pm, 2th and 11st carry the wrong ending, and 1985s is no decade. The 23-digit number is too
// large for a 64-bit integer.
const std::pair<const char*, const char*> passCases[] = {
    {"I woke at 7:05 a.m. on May 3rd, 1999.", "I woke at seven oh five a m on May third, nineteen ninety nine."},
    {"10:00PM", "ten o'clock p m"},
    {"at 12:30pm.", "at twelve thirty p m."},
    {"13:30 pm", "13:30 pm"},
    {"the 1990s", "the nineteen nineties"},
    {"the '80s", "the eighties"},
    {"2000s", "two thousands"},
    {"1985s", "1985s"},
    {"00s", "00s"},
    {"3.14", "three point one four"},
    {"21.5", "twenty one point five"},
    {"21st", "twenty first"},
    {"112th", "one hundred twelfth"},
    {"2th", "2th"},
    {"11st", "11st"},
    {"007", "zero zero seven"},
    {"0", "zero"},
    {"2005", "two thousand five"},
    {"1900", "nineteen hundred"},
    {"2100", "two thousand one hundred"},
    {"1,000", "1,000"},
    {"A4", "A4"},
    {"2x", "2x"},
    {"3.14.15", "3.14.15"},
    {"$5", "$five"},
    {"12345678901234567890123", "12345678901234567890123"},
    {"no digits here", "no digits here"},
    {"½ and 5", "½ and five"},
};

}  // namespace

TEST_F(EnglishTextNormalizerTest, RunsTheSevenPassesWhenTheEngineGivesNothingNew) {
    for (const auto kind : {ScriptedTextEngine::Answer::nothing, ScriptedTextEngine::Answer::sameText}) {
        answer(kind);
        for (const auto& [text, expected] : passCases) {
            EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text), expected) << text;
            EXPECT_EQ(EnglishTextNormalizer::normalize(text), expected) << text;
        }
    }
    ASSERT_FALSE(ScriptedTextEngine::calls.empty());
    // Each recorded call is a pair of text and language code.
    EXPECT_EQ(ScriptedTextEngine::calls.front().second, "en");
}

TEST_F(EnglishTextNormalizerTest, ADifferentEngineAnswerIsTheResultDigitsAndAll) {
    answer(ScriptedTextEngine::Answer::fixedText, "spoken 42 as is");
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("At 7:05 a.m."), "spoken 42 as is");
    // An empty answer still differs from "5", so it is returned and not taken for a missing one.
    answer(ScriptedTextEngine::Answer::fixedText, "");
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("5"), "");
}

TEST_F(EnglishTextNormalizerTest, TextHoldingANulNeverReachesTheEngine) {
    answer(ScriptedTextEngine::Answer::fixedText, "cut");
    // The explicit length keeps the text after the NUL, which a plain C string would drop: 11
    // bytes go in, and 16 come out once 5 and 6 are words.
    const std::string text("at 5\0 and 6", 11);
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text), std::string("at five\0 and six", 16));
    EXPECT_TRUE(ScriptedTextEngine::calls.empty());
}

TEST(EnglishTextNormalizerHelpers, PluralizeDigitsAndInitialisms) {
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord("nineteen eighty"), "nineteen eighties");
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord("two  thousand "), "two thousands");
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord("  "), "  ");
    // Superscripts and fractions count as digits here, although the passes above leave ½ unread.
    EXPECT_TRUE(EnglishTextNormalizer::containsDigit("x²"));
    EXPECT_TRUE(EnglishTextNormalizer::containsDigit("¾"));
    EXPECT_FALSE(EnglishTextNormalizer::containsDigit("twenty"));
    const auto& overrides = sonwright::EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(overrides, (std::unordered_set<std::string>{"AI", "US"}));
    // Counts cannot be negative, so a zero sum proves all three absent; the lookup is by exact
    // case.
    EXPECT_EQ(overrides.count("USA") + overrides.count("Ai") + overrides.count("us"), 0U);
}

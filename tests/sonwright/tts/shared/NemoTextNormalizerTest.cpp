/*
 * Checks the wrapper that passes text and a language code to the normalization engine. A scripted
 * engine records the calls and supplies the answers, so the tests can tell an empty answer from
 * none and see when the engine was not asked. The last test leaves the script out and holds for
 * whatever grammars are built in.
 */
#include "sonwright/tts/shared/NemoTextNormalizer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/sonwright/tts/shared/ScriptedTextEngine.hpp"

using sonwright::NemoTextNormalizer;
using ttsfrontendtest::ScriptedTextEngine;

namespace {
class NemoTextNormalizerTest : public ttsfrontendtest::WithScriptedTextEngine {};
}  // namespace

TEST_F(NemoTextNormalizerTest, EachLanguageReachesTheEngineWithItsCode) {
    answer(ScriptedTextEngine::Answer::sameText);
    // Must follow the order of allLanguages, since both are read with the same index.
    const char* codes[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
    ASSERT_EQ(NemoTextNormalizer::allLanguages.size(), 7U);
    for (std::size_t i = 0; i < 7; ++i) {
        const auto language = NemoTextNormalizer::allLanguages[i];
        EXPECT_EQ(NemoTextNormalizer::rawValue(language), codes[i]);
        EXPECT_EQ(NemoTextNormalizer::fromRawValue(codes[i]), language);
        EXPECT_EQ(NemoTextNormalizer::normalize("x", language), "x");
        EXPECT_EQ(ScriptedTextEngine::calls.back(), (std::pair<std::string, std::string>{"x", codes[i]}));
    }
    for (const char* other : {"EN", "eng", "", "e"}) EXPECT_EQ(NemoTextNormalizer::fromRawValue(other), std::nullopt);
    EXPECT_TRUE(NemoTextNormalizer::isAvailable);
}

TEST_F(NemoTextNormalizerTest, ReturnsTheEngineAnswerOrTheText) {
    answer(ScriptedTextEngine::Answer::fixedText, "");
    EXPECT_EQ(NemoTextNormalizer::normalize("", NemoTextNormalizer::Language::german), "");
    // Even empty text is sent to the engine.
    EXPECT_EQ(ScriptedTextEngine::calls.size(), 1U);
    EXPECT_EQ(NemoTextNormalizer::normalize("abc", NemoTextNormalizer::Language::german), "");
    answer(ScriptedTextEngine::Answer::fixedText, "bad \xFF byte");
    // The byte FF never occurs in valid UTF-8, so it comes back as the replacement character.
    EXPECT_EQ(NemoTextNormalizer::normalize("abc", NemoTextNormalizer::Language::french), "bad \uFFFD byte");
    answer(ScriptedTextEngine::Answer::nothing);
    EXPECT_EQ(NemoTextNormalizer::normalize("abc", NemoTextNormalizer::Language::hindi), "abc");

    answer(ScriptedTextEngine::Answer::fixedText, "cut");
    const std::string withNul("a\0b", 3);
    // Earlier calls are still on record, so the check is that the count does not grow. If the
    // engine were reached, "cut" would come back too.
    const auto calls = ScriptedTextEngine::calls.size();
    EXPECT_EQ(NemoTextNormalizer::normalize(withNul, NemoTextNormalizer::Language::english), withNul);
    EXPECT_EQ(ScriptedTextEngine::calls.size(), calls);
}

TEST(NemoTextNormalizerWithTheEngine, ReadsWithTheEmbeddedGrammars) {
    // Whatever grammars are embedded, an empty text reads as empty and no language fails.
    for (const auto language : NemoTextNormalizer::allLanguages) {
        EXPECT_EQ(NemoTextNormalizer::normalize("", language), "");
        EXPECT_FALSE(NemoTextNormalizer::normalize("word", language).empty());
    }
}

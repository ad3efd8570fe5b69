/*
 * Checks the step that turns marked-up speech text into plain text plus a list of pronunciation
 * overrides. Each test passes a string to the static process call and reads the two halves of its
 * result: the text with recognised tags replaced, and one override for each phoneme tag. The
 * halves are tied together by wordIndex, which counts words in the returned text and not in the
 * input. Tables of cases cover ordinary and malformed tags, and the last test covers input that is
 * damaged or extreme.
 */
#include "sonwright/tts/ssml/SSMLProcessor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sonwright::SSMLProcessor;
using sonwright::TtsPhoneticOverride;

// A recognised tag gives way to its spoken form, so the alias replaces WWW, while an unknown,
// unclosed or wrongly closed tag stays as written. A cardinal of 3.5 loses its tag but keeps its
// digits. None of these cases may produce an override.
TEST(SSMLProcessor, ReplacesTagsAndLeavesOtherMarkup) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello world", "Hello world"},
        {"<speak>Hello</speak>", "<speak>Hello</speak>"},
        {"Say <sub alias='World Wide Web'>WWW</sub> now", "Say World Wide Web now"},
        {"<say-as interpret-as='date' format='dmy'>15/03/2024</say-as>", "fifteenth March twenty twenty-four"},
        {"<say-as interpret-as='cardinal'>3.5</say-as> m", "3.5 m"},
        {"a <sub alias='x'>b", "a <sub alias='x'>b"},
        {"a <sub alias='x'>b</say-as>", "a <sub alias='x'>b</say-as>"},
        {"a <sub alias>b</sub>", "a <sub alias>b</sub>"},
        {"日本<sub alias='語'>x</sub>😀!", "日本語😀!"},
    };
    for (const auto& [text, expected] : cases) {
        const auto result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, expected) << text;
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
}

TEST(SSMLProcessor, PhonemeTagsBecomeOverridesOfTheirWord) {
    const auto tomato = SSMLProcessor::process("I say <phoneme alphabet='ipa' ph='t ə m ɑ t oʊ'>tomato</phoneme>.");
    EXPECT_EQ(tomato.text, "I say tomato.");
    ASSERT_EQ(tomato.phoneticOverrides.size(), 1U);
    const TtsPhoneticOverride& o = tomato.phoneticOverrides[0];
    // Words count from zero: "I" is 0, "say" is 1 and "tomato" is 2.
    EXPECT_EQ(o.wordIndex, 2);
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"t", "ə", "m", "ɑ", "t", "oʊ"}));
    // Tokens split on spaces, but scalarTokens keep each code point, spaces included. The six
    // tokens here give 12 scalars, because "oʊ" splits in two and five spaces lie between the
    // tokens.
    EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"t", " ", "ə", " ", "m", " ", "ɑ", " ", "t", " ", "o", "ʊ"}));
    EXPECT_EQ(o.raw, "t ə m ɑ t oʊ");
    EXPECT_EQ(o.word, "tomato");

    // The scalars field holds the expected number of scalarTokens, not their contents.
    struct Case {
        const char* text;
        const char* expectedText;
        int wordIndex;
        std::vector<std::string> tokens;
        std::size_t scalars;
        const char* word;
    };
    // Runs of spaces add no empty tokens, yet they count as scalars: " a  b " gives two tokens and
    // six scalars. An empty ph still gives one empty token. A tag glued to a preceding letter
    // takes the index of the joined word, so "xy" is word 0. Spaces inside the tag stay in the
    // text but are trimmed from word.
    const Case cases[] = {
        {"<phoneme ph='təmɑtoʊ'>tomato</phoneme>", "tomato", 0, {"təmɑtoʊ"}, 7, "tomato"},
        {"<phoneme ph=''>x</phoneme>", "x", 0, {""}, 0, "x"},
        {"Don't <phoneme ph='p'>stop</phoneme>", "Don't stop", 1, {"p"}, 1, "stop"},
        {"x<phoneme ph='p'>y</phoneme>", "xy", 0, {"p"}, 1, "y"},
        {"<phoneme ph=' a  b '> word </phoneme>", " word ", 0, {"a", "b"}, 6, "word"},
        // The index counts words of the returned text: the sub's three words, not its markup.
        {"<sub alias='World Wide Web'>WWW</sub> <phoneme ph='p'>x</phoneme>", "World Wide Web x", 3, {"p"}, 1, "x"},
        {"😀 日本 <phoneme ph='p'>x</phoneme>", "😀 日本 x", 2, {"p"}, 1, "x"},
        // Markup the parser does not recognise stays and is counted like any other text.
        {"<sub alias='A'><phoneme ph='p'>w</phoneme></sub>", "<sub alias='A'>w</sub>", 3, {"p"}, 1, "w"},
    };
    for (const auto& c : cases) {
        const auto result = SSMLProcessor::process(c.text);
        EXPECT_EQ(result.text, c.expectedText) << c.text;
        ASSERT_EQ(result.phoneticOverrides.size(), 1U) << c.text;
        EXPECT_EQ(result.phoneticOverrides[0].wordIndex, c.wordIndex) << c.text;
        EXPECT_EQ(result.phoneticOverrides[0].tokens, c.tokens) << c.text;
        EXPECT_EQ(result.phoneticOverrides[0].scalarTokens.size(), c.scalars) << c.text;
        EXPECT_EQ(result.phoneticOverrides[0].word, c.word) << c.text;
    }
}

// The list runs from the first word to the last. The untagged "two" still takes index 1, which
// puts "three" at 2.
TEST(SSMLProcessor, OverridesComeInWordOrder) {
    const auto result = SSMLProcessor::process("<phoneme ph='a'>one</phoneme> two <phoneme ph='b'>three</phoneme>");
    EXPECT_EQ(result.text, "one two three");
    ASSERT_EQ(result.phoneticOverrides.size(), 2U);
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "a");
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 2);
}

TEST(SSMLProcessor, BadInputComesBackWithoutLoss) {
    // A long run of openers that never form a tag has to come back byte for byte.
    const std::string lessThans(100000, '<');
    EXPECT_EQ(SSMLProcessor::process(lessThans).text, lessThans);
    // The explicit length of 26 is needed because building the string from the literal alone would
    // stop at the first NUL.
    const std::string withNul("a\0<sub alias='x'>b</sub>\0c", 26);
    EXPECT_EQ(SSMLProcessor::process(withNul).text, std::string("a\0x\0c", 5));
    // An invalid byte becomes U+FFFD when a tag in the text is replaced. Without a recognised tag,
    // as in the next check, the original byte is returned untouched.
    EXPECT_EQ(SSMLProcessor::process("\xFF<sub alias='x'>b</sub>").text, "\uFFFDx");
    EXPECT_EQ(SSMLProcessor::process("\xFF <b>").text, "\xFF <b>");
    EXPECT_EQ(SSMLProcessor::process("<sub alias='x'>b</sub").text, "<sub alias='x'>b</sub");
}

// The StyleTTS2 English phonemizer on a hand-written lexicon, with a scripted stand-in for the
// neural grapheme-to-phoneme model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;

// Answers for the words it knows and records every word it was asked.
struct ScriptedModel {
    std::map<std::string, std::vector<std::string>> answers;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    StyleTTS2Phonemizer::WordModel function() const {
        return [answers = answers, asked = asked](std::string_view word) -> std::optional<std::vector<std::string>> {
            asked->emplace_back(word);
            if (word == "boom") throw std::runtime_error("decoder broke");
            const auto found = answers.find(std::string(word));
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

StyleTTS2Phonemizer::Lexicon lowerLexicon() {
    return {{"us", {"ˈʌ", "s"}}, {"hello", {"h", "ə", "l", "ˈO"}}, {"world", {"w", "ˈɜɹ", "l", "d"}},
            {"don't", {"d", "ˈO", "n", "t"}}, {"ate", {"ˈA", "t"}}};
}

StyleTTS2Phonemizer::Lexicon letterLexicon() {
    return {{"U", {"j", "ˈu"}}, {"S", {"ˈɛ", "s"}}, {"I", {"ˈI"}}, {"B", {"b", "ˈi"}}, {"M", {"ˈɛ", "m"}},
            {"A", {"ˈA"}}};
}

TEST(StyleTTS2PhonemizerTest, WordsTakeTheirRuleInOrder) {
    ScriptedModel model{{{"ABCDEF", {"ˈA", "b", "k"}}, {"Ab", {"ˈæ", "b"}}, {"quixotic", {"k", "w", "ɪ"}}}};
    const StyleTTS2Phonemizer phonemizer(lowerLexicon(), letterLexicon(), model.function());
    struct Case {
        std::string text, ipa;
    };
    const std::vector<Case> cases = {
        {"  ", ""},
        {"US", "j\u02C8u \u02C8\u025Bs"},                 // the override spells it though "us" is a word
        {"us", "\u02C8\u028Cs"},
        {"IBM", "\u02C8a\u026A b\u02C8i \u02C8\u025Bm"},  // short capitals without an entry
        {"ABCDEF", "\u02C8e\u026Abk"},                    // six capitals go to the model
        {"Ab", "\u02C8\u00E6b"},
        {"ate", "\u02C8e\u026At"},                        // shorthand A and O expanded
        {"Hello, world!", "h\u0259l\u02C8o\u028A , w\u02C8\u025C\u0279ld !"},
        {"don't quixotic", "d\u02C8o\u028Ant kw\u026A"},
        {"\u201C!\u201D \u2026", "\u201C ! \u201D \u2026"},  // punctuation only comes back joined
        {"hello zzyzx", "h\u0259l\u02C8o\u028A zzyzx"},      // an unknown word passes as graphemes
        {"hello boom", "h\u0259l\u02C8o\u028A boom"},        // so does one the model fails on
    };
    for (const auto& [text, ipa] : cases) EXPECT_EQ(phonemizer.phonemize(text), ipa) << text;
    EXPECT_THAT(*model.asked, ElementsAre("ABCDEF", "Ab", "quixotic", "zzyzx", "boom"));
    EXPECT_EQ(phonemizer.encode("us"), (std::vector<std::int32_t>{0, 156, 138, 61}));
}

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
TEST(StyleTTS2PhonemizerTest, NumbersMoneyDatesAndTimesReachTheLexiconAsTheEnginesWords) {
    // The real normalization engine reads the text; every word it speaks is in the lexicon,
    // each pronounced as itself, so the model is never asked.
    StyleTTS2Phonemizer::Lexicon lexicon;
    for (const char* word : {"we", "paid", "one", "dollar", "fifty", "cents", "on", "march", "third", "twenty", "four",
                             "at", "ten", "thirty", "for", "three", "kilograms", "nineteen", "eighty", "in"}) {
        lexicon[word] = {word};
    }
    ScriptedModel model;
    const StyleTTS2Phonemizer phonemizer(lexicon, {}, model.function());
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"We paid $1.50 on March 3, 2024 at 10:30.",
         "we paid one dollar fifty cents on march third twenty twenty four at ten thirty ."},
        {"We paid 3 kg in 1984.", "we paid three kilograms in nineteen eighty four ."},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes) << c.text;
    EXPECT_TRUE(model.asked->empty());
}
#endif

TEST(StyleTTS2PhonemizerTest, SplitsAtWhiteSpaceAndPunctuation) {
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords("Hello, world!"), ElementsAre("Hello", ",", "world", "!"));
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords(" don't\twell-known 42x "), ElementsAre("don't", "well-known", "42x"));
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don\u2019t-IT's 4\u00C9"), "dontit's4\u00E9");
}

TEST(StyleTTS2PhonemizerTest, UnpronouncedTextFailsQuotingItsStart) {
    testsupport::LogCapture log;
    const StyleTTS2Phonemizer phonemizer({}, {}, ScriptedModel{}.function());
    const std::string text = "zzyzxqwertyuiopasdfghjklzxcvbnmqwertyuiopasdf";
    EXPECT_THAT([&] { phonemizer.phonemize(text); },
                ThrowsKind<StyleTTS2Error>(StyleTTS2Error::Kind::phonemizationFailed,
                                           testsupport::WhatIs("StyleTTS2 phonemization failed: no words resolved by "
                                                               "lexicon or G2P (input='" +
                                                               text.substr(0, 40) + "')")));
    EXPECT_TRUE(log.contains("G2P returned nil for '" + text + "'; passing graphemes", "StyleTTS2Phonemizer"));
    EXPECT_FALSE(log.contains("Phonemized"));  // no summary with an empty lower-case lexicon
}

TEST(StyleTTS2PhonemizerTest, LogsTheSummaryAndModelFailures) {
    testsupport::LogCapture log;
    const StyleTTS2Phonemizer phonemizer(lowerLexicon(), {}, ScriptedModel{}.function());
    EXPECT_EQ(phonemizer.phonemize("US boom, hello"), "\u02C8\u028Cs boom , h\u0259l\u02C8o\u028A");
    EXPECT_TRUE(log.contains("Letter-name override 'US' unspellable"));
    EXPECT_TRUE(log.contains("G2P failed for 'boom': decoder broke; passing graphemes"));
    EXPECT_TRUE(log.contains("Phonemized 4 tokens \u2014 lexicon hits: 2, G2P fallback: 0"));
}

TEST(StyleTTS2PhonemizerTest, FallsBackToTheNeuralModelBundles) {
    // Graphemes a, b, c read as ɑ, b, k through the tiny compiled encoder and decoder.
    testsupport::TemporaryDirectory cache;
    testsupport::ScopedEnvironment environment{{"XDG_CACHE_HOME", cache.path().string()}};
    testsupport::TinyG2PBundles::writeEnglishFolder(cache.path() / "sonwright/Models/kokoro");
    G2PModel model;
    const StyleTTS2Phonemizer phonemizer(lowerLexicon(), {}, [&model](std::string_view word) { return model.phonemize(word); });
    EXPECT_EQ(phonemizer.phonemize("hello cab"), "h\u0259l\u02C8o\u028A k\u0251b");
}

}  // namespace
}  // namespace sonwright

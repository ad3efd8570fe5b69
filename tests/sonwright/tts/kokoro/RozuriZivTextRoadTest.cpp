// The Kokoro manager's text road over a loopback hub serving the tiny stages and the front
// ends' files, with the normalization engine scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sonwright/download/DownloadError.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"
#include "tests/sonwright/tts/shared/ScriptedTextEngine.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using ttsfrontendtest::ScriptedTextEngine;
using Answer = ScriptedTextEngine::Answer;
using Kind = RozuriZivError::Kind;
using Reply = LoopbackHttpServer::Reply;
using Resolution = RozuriZivManager::FrontendResolution;

class RozuriZivTextRoadTest : public testsupport::KokoroHubFixture {
protected:
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
        answerEngine(Answer::nothing);
        ScriptedTextEngine::calls.clear();
        ScriptedTextEngine::returned = ScriptedTextEngine::released = 0;
        TextNormalizationEngine::setFunctions(ScriptedTextEngine::normalize, ScriptedTextEngine::release);
    }
    void TearDown() override {
        EXPECT_EQ(ScriptedTextEngine::released, ScriptedTextEngine::returned) << "every answer released once";
        TextNormalizationEngine::setFunctions(nullptr, nullptr);
        KokoroHubFixture::TearDown();
    }

    static void answerEngine(Answer kind, std::string text = {}) {
        ScriptedTextEngine::answer = kind;
        ScriptedTextEngine::fixedText = std::move(text);
    }

    std::size_t requestsFor(const std::string& path) const {
        const auto files = hub_.fileRequests();
        return static_cast<std::size_t>(std::count(files.begin(), files.end(), path));
    }

    bool managerWarned(std::string_view text) const { return log_.contains(text, "RozuriZivManager"); }

    // The English neural G2P models already in the cache, so that initialize() needs no hub
    // download (which would also bring the lexicon files of the repository's top).
    void cacheEnglishG2PModels() { testsupport::TinyG2PBundles::writeEnglishFolder(sharedFolder()); }
};

TEST_F(RozuriZivTextRoadTest, MandarinAndJapanesePhonemesPassThroughUnconverted) {
    RozuriZivManager mandarin(RozuriZivVariant::mandarin);
    EXPECT_EQ(mandarin.resolveFrontend("hello"), (Resolution{std::nullopt, "hello"}));
    EXPECT_FALSE(log_.contains("Loaded Mandarin G2P"));
    EXPECT_EQ(ScriptedTextEngine::calls.back(), (std::pair<std::string, std::string>{"hello", "zh"}));

    // Han text is normalised (here: left as it is) and converted.
    EXPECT_EQ(mandarin.resolveFrontend("你好"), (Resolution{"你好", "ㄋㄧ2ㄏㄠ3"}));

    RozuriZivManager japanese(RozuriZivVariant::japanese);
    EXPECT_EQ(japanese.resolveFrontend("ɕiɴkansen"), (Resolution{std::nullopt, "ɕiɴkansen"}));
    EXPECT_FALSE(log_.contains("Loaded Japanese G2P"));

    // Digits always go through the converter: folded, normalised, converted.
    answerEngine(Answer::fixedText, "十二時");
    const auto resolved = japanese.resolveFrontend("12時");
    EXPECT_EQ(ScriptedTextEngine::calls.back(), (std::pair<std::string, std::string>{"12時", "ja"}));
    EXPECT_EQ(resolved.normalizedText, "十二時");
    EXPECT_EQ(resolved.phonemes, "ʥɨɯ ɲi ʥi");
    EXPECT_TRUE(log_.contains("Loaded Japanese G2P"));

    // Without the engine's answer the normalised text is the folded input.
    answerEngine(Answer::nothing);
    const std::string halfWidth = "ﾎﾝ屋";
    EXPECT_EQ(japanese.resolveFrontend(halfWidth).normalizedText, JapaneseCutlet::foldingHalfWidthForms(halfWidth));
    EXPECT_NE(JapaneseCutlet::foldingHalfWidthForms(halfWidth), halfWidth);
}

// The real normalization engine in front of the Japanese converter: numbers, dates, times and
// money arrive as hiragana, which the dictionary reads as written.
TEST_F(RozuriZivTextRoadTest, JapaneseReadsNumbersDatesTimesAndMoneyThroughTheRealEngine) {
    TextNormalizationEngine::setFunctions(nullptr, nullptr);
    RozuriZivManager japanese(RozuriZivVariant::japanese);
    const struct {
        const char* text;
        const char* normalized;
        const char* phonemes;
    } cases[] = {
        {"12時", "じゅうにじ", "ʥɨɯɲiʥi"},
        {"2024年3月4日", "にせんにじゅうよねんさんがつよっか", "ɲiseɲɲiʥɨɯjoneɴsaŋɡaʦɨjoʔka"},
        {"10:30に¥1,500", "じゅうじさんじゅっぷんにせんごひゃくえん", "ʥɨɯʥisaɲʥɨʔpɯɲɲiseŋɡoçakɯeɴ"},
        {"本屋は4人", "本屋はよにん", "hoɴja hajoɲiɴ"},
    };
    for (const auto& c : cases) {
        const auto resolved = japanese.resolveFrontend(c.text);
        EXPECT_EQ(resolved.normalizedText, c.normalized) << c.text;
        EXPECT_EQ(resolved.phonemes, c.phonemes) << c.text;
    }
}

TEST_F(RozuriZivTextRoadTest, TextsWithoutPhonemesFailNamingTheText) {
    const struct {
        RozuriZivVariant variant;
        const char* text;
        const char* message;
    } cases[] = {
        {RozuriZivVariant::japanese, "", "RozuriZiv input processing failed: Japanese G2P received empty text."},
        {RozuriZivVariant::spanish, "¡¿!", "RozuriZiv input processing failed: G2P produced no phonemes for '¡¿!'."},
        {RozuriZivVariant::french, "¡¿!", "RozuriZiv input processing failed: G2P produced no phonemes for '¡¿!'."},
        {RozuriZivVariant::english, "", "RozuriZiv input processing failed: (empty input)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RozuriZivManager manager(c.variant);
        EXPECT_THAT([&] { manager.synthesize(c.text); }, ThrowsKind<RozuriZivError>(Kind::inputProcessingFailed,
                                                                                   WhatIs(c.message)));
    }
}

TEST_F(RozuriZivTextRoadTest, WithoutTheEnginesAnswerTheTextGoesOnUnnormalised) {
    const struct {
        RozuriZivVariant variant;
        const char* text;
        const char* code;
    } cases[] = {
        {RozuriZivVariant::spanish, "casa", "es"},
        {RozuriZivVariant::french, "chat", "fr"},
        {RozuriZivVariant::mandarin, "你好", "zh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        RozuriZivManager manager(c.variant);
        const auto result = manager.synthesizeDetailed(c.text);
        EXPECT_EQ(result.normalizedText, c.text);
        EXPECT_EQ(ScriptedTextEngine::calls.back(), (std::pair<std::string, std::string>{c.text, c.code}));
    }

    // The engine's answer replaces the text before conversion.
    answerEngine(Answer::fixedText, "casa");
    RozuriZivManager spanish(RozuriZivVariant::spanish);
    const auto result = spanish.synthesizeDetailed("CASA 1");
    EXPECT_EQ(result.normalizedText, "casa");
    EXPECT_EQ(result.phonemes, "kˈasa");
}

TEST_F(RozuriZivTextRoadTest, DetailedResultCarriesTheFrontEndsWorkAndTheWavIsTheSameAudio) {
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();
    const auto detailed = english.synthesizeDetailed("Abba, Bab.");
    EXPECT_EQ(detailed.normalizedText, "Abba, Bab.");
    EXPECT_EQ(detailed.phonemes, english.phonemes("Abba, Bab."));
    EXPECT_THAT(detailed.phonemes, HasSubstr("abba"));
    EXPECT_THAT(detailed.phonemes, HasSubstr("bab"));
    EXPECT_FALSE(detailed.samples.empty());
    EXPECT_EQ(english.synthesize("Abba, Bab."), RozuriZivManager::wavData(detailed));
}

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
TEST_F(RozuriZivTextRoadTest, EnglishNumbersMoneyDatesAndTimesAreSpokenThroughTheRealEngine) {
    TextNormalizationEngine::setFunctions(nullptr, nullptr);  // nemo_tn_fst and its English grammars
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"Abba paid $5 for 2 kg.", "Abba paid five dollars for two kilograms."},
        {"Abba left on March 3, 2024 at 10:30 p.m.", "Abba left on March third twenty twenty four at ten thirty p m"},
        {"Abba was born in 1984.", "Abba was born in nineteen eighty four."},
    };
    for (const auto& c : cases) {
        const auto result = english.synthesizeDetailed(c.text);
        EXPECT_EQ(result.normalizedText, c.normalized) << c.text;
        EXPECT_THAT(result.phonemes, HasSubstr("abba")) << c.text;
    }
    EXPECT_TRUE(ScriptedTextEngine::calls.empty());
}
#endif

TEST_F(RozuriZivTextRoadTest, EnglishSpeaksWithTheNeuralModelAloneWhenTheLexiconFileCannotBeHad) {
    cacheEnglishG2PModels();
    answer("us_lexicon_cache.json", Reply::withStatus(404));
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();  // fetches the neural G2P models; the lexicon's failure is the downloader's line
    EXPECT_TRUE(log_.contains("English lexicon cache unavailable (", "RozuriZivResourceDownloader"));

    const auto result = english.synthesizeDetailed("cab");
    EXPECT_EQ(result.phonemes, "kɑb");
    EXPECT_FALSE(managerWarned("English lexicon unavailable ("));
    const auto before = requestsFor("us_lexicon_cache.json");
    english.phonemes("cab");
    EXPECT_EQ(requestsFor("us_lexicon_cache.json"), before + 1);  // tried again

    // Once the file can be had, the lexicon is used and kept.
    hub_.setInterceptor({});
    EXPECT_EQ(english.phonemes("abba cab"), "abba kɑb");
    english.phonemes("abba");
    EXPECT_EQ(requestsFor("us_lexicon_cache.json"), before + 2);
}

TEST_F(RozuriZivTextRoadTest, EnglishWarnsWhenTheStoreOrTheLexiconFailsAndTriesAgain) {
    // A lexicon file that cannot be decoded.
    cacheEnglishG2PModels();
    std::ofstream(sharedFolder() / "us_lexicon_cache.json") << "{";
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();
    EXPECT_EQ(english.phonemes("cab"), "kɑb");
    EXPECT_TRUE(managerWarned("English lexicon unavailable (Processing failed: Failed to load lexicon cache: "));
    log_.clear();
    english.phonemes("cab");
    EXPECT_TRUE(managerWarned("English lexicon unavailable (Processing failed: Failed to load lexicon cache: "));

    // Repaired, the next resolution reads it.
    std::ofstream(sharedFolder() / "us_lexicon_cache.json", std::ios::trunc) << testsupport::TinyKokoroFrontEnds::englishLexiconJSON();
    EXPECT_EQ(english.phonemes("abba"), "abba");

    // A store that cannot load: the neural model alone, with the warning naming the cause.
    ModelHub::setOfflineMode(true);
    RozuriZivManager other(RozuriZivVariant::english, std::nullopt, cacheRoot() / "empty");
    log_.clear();
    EXPECT_EQ(other.phonemes("cab"), "kɑb");
    EXPECT_TRUE(managerWarned("English lexicon unavailable ("));
    EXPECT_TRUE(log_.contains("; using BART G2P only", "RozuriZivManager"));
}

TEST_F(RozuriZivTextRoadTest, TheEnglishCustomLexiconChangesTheNextSynthesis) {
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();
    const auto plain = english.synthesizeDetailed("abba bab");
    EXPECT_EQ(plain.phonemes, "abba bab");

    // The lexicon file is read once: another lexicon in its place changes nothing here.
    std::ofstream(sharedFolder() / "us_lexicon_cache.json", std::ios::trunc)
        << R"({"lower": {"bab": ["ʃ"]}, "caseSensitive": {"Bab": ["ʃ"]}})";
    english.setEnglishCustomLexicon({{"abba", "ʃʃ"}});
    const auto custom = english.synthesizeDetailed("abba bab");
    EXPECT_EQ(custom.phonemes, "ʃʃ bab");
    EXPECT_NE(custom.samples, plain.samples);

    english.setEnglishCustomLexicon({});
    english.cleanup();
    EXPECT_EQ(english.phonemes("abba bab"), "abba bab");
}

TEST_F(RozuriZivTextRoadTest, MandarinCustomLexiconThroughTheManager) {
    RozuriZivManager mandarin(RozuriZivVariant::mandarin);
    mandarin.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄇㄚ1 @ㄇㄚ1\n"));
    EXPECT_EQ(mandarin.phonemes("你好"), "ㄇㄚ1ㄇㄚ1");
    RozuriZivManager english(RozuriZivVariant::english);
    english.setMandarinCustomLexicon(MandarinCustomLexicon::empty());  // accepted, not read
}

TEST_F(RozuriZivTextRoadTest, OddTextsFailCleanlyOrSpeak) {
    const std::string withNul("abba\0bab", 8);
    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "abba ";
    const struct {
        RozuriZivVariant variant;
        std::string text;
        std::optional<Kind> failure;  // none: speaks
    } cases[] = {
        {RozuriZivVariant::english, "?!…", Kind::inputProcessingFailed},
        {RozuriZivVariant::english, withNul, std::nullopt},
        {RozuriZivVariant::english, longText, Kind::phonemeSequenceTooLong},
        {RozuriZivVariant::mandarin, "。！", std::nullopt},
        {RozuriZivVariant::mandarin, longText, Kind::phonemeSequenceTooLong},
        {RozuriZivVariant::japanese, "!?", std::nullopt},
        {RozuriZivVariant::japanese, std::string("本屋\0本屋", 13), std::nullopt},
        {RozuriZivVariant::japanese, longText, Kind::phonemeSequenceTooLong},
        {RozuriZivVariant::spanish, std::string("casa\0casa", 9), std::nullopt},
        {RozuriZivVariant::spanish, longText, Kind::phonemeSequenceTooLong},
        {RozuriZivVariant::french, std::string("chat\0chat", 9), std::nullopt},
        {RozuriZivVariant::french, "...", Kind::inputProcessingFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.variant)) + ": " + c.text.substr(0, 20));
        RozuriZivManager manager(c.variant);
        if (c.variant == RozuriZivVariant::english) manager.initialize();
        if (c.failure) {
            EXPECT_THAT([&] { manager.synthesize(c.text); }, ThrowsKind<RozuriZivError>(*c.failure));
        } else {
            const auto result = manager.synthesizeDetailed(c.text);
            EXPECT_FALSE(result.samples.empty());
        }
    }
    // The text with a NUL reached no engine: it would have read only up to the NUL.
    for (const auto& [text, code] : ScriptedTextEngine::calls) EXPECT_EQ(text.find("bab"), std::string::npos) << code;
}

}  // namespace
}  // namespace sonwright

// The Kokoro manager's text road over a loopback hub serving the tiny stages and the front
// ends' files, with the normalization engine scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "sonwright/download/DownloadError.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.hpp"
#include "sonwright/tts/shared/TextNormalizationEngine.hpp"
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

// Sends text through the Kokoro manager and checks what each step makes of it: the normalization
// engine rewrites numbers and the like, the variant's converter turns the result into phonemes,
// and synthesis turns those into audio. `resolveFrontend` and `phonemes` stop before the audio,
// while `synthesizeDetailed` and `synthesize` go to the end. The engine is reached through
// process-wide function pointers. `SetUp` points them at a scripted engine that records its calls,
// and tests of real readings switch back to the built-in one by passing null pointers. Files come
// from the loopback hub or from the cache folder.
class RozuriZivTextRoadTest : public testsupport::KokoroHubFixture {
protected:
    // The base runs first because the assets are served by the hub it sets up. The scripted
    // engine's state is static and outlives a test, so the answer, the call list and both counters
    // are reset before its functions are installed.
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
        answerEngine(Answer::nothing);
        ScriptedTextEngine::calls.clear();
        ScriptedTextEngine::returned = ScriptedTextEngine::released = 0;
        TextNormalizationEngine::setFunctions(ScriptedTextEngine::normalize, ScriptedTextEngine::release);
    }
    void TearDown() override {
        // Each text the engine hands out must be released exactly once. The test compares counts,
        // so it also holds at 0 = 0 when the real engine was used.
        EXPECT_EQ(ScriptedTextEngine::released, ScriptedTextEngine::returned) << "every answer released once";
        // The pointers are global, so they are put back before the next test or suite runs.
        TextNormalizationEngine::setFunctions(nullptr, nullptr);
        KokoroHubFixture::TearDown();
    }

    // Takes effect from the next engine call on, also for managers that already exist.
    static void answerEngine(Answer kind, std::string text = {}) {
        ScriptedTextEngine::answer = kind;
        ScriptedTextEngine::fixedText = std::move(text);
    }

    // Counts exact path matches since the start of the test, so callers note the count first and
    // compare the difference.
    std::size_t requestsFor(const std::string& path) const {
        const auto files = hub_.fileRequests();
        return static_cast<std::size_t>(std::count(files.begin(), files.end(), path));
    }

    // Looks only at lines of the manager's own category. The same failure reported by the
    // downloader does not count.
    bool managerWarned(std::string_view text) const { return log_.contains(text, "RozuriZivManager"); }

    // The English neural G2P models already in the cache, so that initialize() needs no hub
    // download (which would also bring the lexicon files of the repository's top).
    void cacheEnglishG2PModels() { testsupport::TinyG2PBundles::writeEnglishFolder(sharedFolder()); }
};

TEST_F(RozuriZivTextRoadTest, MandarinAndJapanesePhonemesPassThroughUnconverted) {
    RozuriZivManager mandarin(RozuriZivVariant::mandarin);
    // Text without Han characters is taken for phonemes already. The missing normalized text marks
    // this case, as against text that was normalized to itself.
    EXPECT_EQ(mandarin.resolveFrontend("hello"), (Resolution{std::nullopt, "hello"}));
    EXPECT_FALSE(log_.contains("Loaded Mandarin G2P"));
    // The Mandarin road asks the engine even when the text then passes through.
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
    // Half-width katakana followed by a kanji.
    const std::string halfWidth = "ﾎﾝ屋";
    EXPECT_EQ(japanese.resolveFrontend(halfWidth).normalizedText, JapaneseCutlet::foldingHalfWidthForms(halfWidth));
    // Makes sure that the sample really changes when folded; otherwise the check above could not
    // tell folding from doing nothing.
    EXPECT_NE(JapaneseCutlet::foldingHalfWidthForms(halfWidth), halfWidth);
}

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
// The real normalization engine in front of the Japanese converter: numbers, dates, times and
// money arrive as hiragana, which the dictionary reads as written.
TEST_F(RozuriZivTextRoadTest, JapaneseReadsNumbersDatesTimesAndMoneyThroughTheRealEngine) {
    // Null pointers select the built-in engine in place of the scripted one that `SetUp`
    // installed.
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

// The real normalization engine in front of the French converter: numbers, money, dates and
// times arrive as French words.
TEST_F(RozuriZivTextRoadTest, FrenchReadsNumbersMoneyDatesAndTimesThroughTheRealEngine) {
    // Replaces the scripted engine for this test; `TearDown` then finds both of its counters at
    // zero.
    TextNormalizationEngine::setFunctions(nullptr, nullptr);
    RozuriZivManager french(RozuriZivVariant::french);
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"J'ai 21 ans.", "J'ai vingt et un ans."},
        {"Ça coûte 12,50 €.", "Ça coûte douze euros et cinquante centimes."},
        {"Le 1er mai 2024 à 14h30.", "Le premier mai deux mille vingt-quatre à quatorze heures trente."},
        {"Il est 14h30 ; j'ai 2 chats !", "Il est quatorze heures trente ; j'ai deux chats !"},
    };
    for (const auto& c : cases) {
        const auto resolved = french.resolveFrontend(c.text);
        EXPECT_EQ(resolved.normalizedText, c.normalized) << c.text;
        EXPECT_FALSE(resolved.phonemes.empty()) << c.text;
        // `find_first_of` compares single bytes, so the euro sign stands for each of its three
        // UTF-8 bytes, not for the whole character.
        EXPECT_EQ(resolved.phonemes.find_first_of("0123456789€"), std::string::npos) << resolved.phonemes;
    }
}

// The real normalization engine in front of the Mandarin converter: numbers, dates, times and
// money arrive as hanzi, so the converter's own number normalizer finds no digit left, and
// the phonemes are those of the same words written out.
TEST_F(RozuriZivTextRoadTest, MandarinReadsNumbersDatesTimesAndMoneyThroughTheRealEngine) {
    TextNormalizationEngine::setFunctions(nullptr, nullptr);
    RozuriZivManager mandarin(RozuriZivVariant::mandarin);
    const struct {
        const char* text;
        const char* normalized;
        const char* phonemes;
    } cases[] = {
        {"2个人", "两个人", "ㄌ阳3ㄍㄜ4ㄖㄣ2"},
        {"2024年3月4日", "二零二四年三月四日", "ㄦ4ㄌ应ㄦ2ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄙㄭ4ㄖ十4"},
        {"10:30的天气", "十点三十分的天气", "ㄕ十2ㄉ言3ㄙㄢ1ㄕ十2ㄈㄣ1ㄉㄜ5ㄊ言1ㄑㄧ4"},
        {"¥12.50", "十二元五角", "ㄕ十ㄦ2元2ㄨ2ㄐ要3"},
        {"50%的学生", "百分之五十的学生", "ㄅㄞ3ㄈㄣ1ㄓ十1ㄨ3ㄕ十2ㄉㄜ5ㄒ月2ㄕㄥ5"},
    };
    for (const auto& c : cases) {
        const auto resolved = mandarin.resolveFrontend(c.text);
        EXPECT_EQ(resolved.normalizedText, c.normalized) << c.text;
        EXPECT_EQ(resolved.phonemes, c.phonemes) << c.text;
        // The written-out words go down the same road again, engine included, and must give the
        // same phonemes. That ties the reading of the digits to the words themselves.
        EXPECT_EQ(mandarin.resolveFrontend(c.normalized).phonemes, c.phonemes) << c.text;
    }
}

// The converter runs its own number normalizer after the engine: for text with digits the
// engine leaves it nothing to do, and where both read a whole number they read it alike (the
// engine also says 零 after a group of zeros before thousands: 100001000 一亿零一千, where the
// converter's normalizer says 一亿一千; and it reads eleven digits from 13 to 19 as a mobile
// number).
TEST_F(RozuriZivTextRoadTest, TheEngineAndTheMandarinNumberNormalizerAgree) {
    TextNormalizationEngine::setFunctions(nullptr, nullptr);
    // The fixed seed gives the same numbers in each run. The generator's sequence is set by the
    // standard, while the library's distributions are not, which is why digits are drawn with a
    // plain remainder.
    std::mt19937_64 random(86);
    // Finds the numbers on which the two readers differ. For 100001000 and scale 10000, the group
    // above the scale is 0, the rest is 1000, and a 1 stands further up, so the result is true.
    // For 100000500 the rest is only 500, and the result is false.
    const auto skipsZerosBeforeThousands = [](std::int64_t value) {
        // Values stay below 10^16, so the scale stops at 10^16 at the latest and does not overflow
        // 64 bits.
        for (std::int64_t scale = 10000; scale <= value; scale *= 10000) {
            if ((value / scale) % 10000 == 0 && (value % scale) >= 1000 && value / scale / 10000 != 0) return true;
        }
        return false;
    };
    for (int trial = 0; trial < 2000; ++trial) {
        // Lengths run from 1 to 16 digits in turn, 125 trials of each. The first digit may be 0,
        // which makes the number shorter.
        const int digits = 1 + trial % 16;
        std::int64_t value = static_cast<std::int64_t>(random() % 10);
        for (int d = 1; d < digits; ++d) value = value * 10 + static_cast<std::int64_t>(random() % 10);
        // Clears the last five digits in every third trial: 1234567 becomes 1200000, and anything
        // below 100000 becomes 0.
        if (trial % 3 == 0) value -= value % 100000;  // groups of zeros
        const std::string text = std::to_string(value);
        const auto spoken = TextNormalizationEngine::normalize(text, "zh");
        // Asserted rather than expected, because the value is dereferenced next.
        ASSERT_TRUE(spoken.has_value()) << text;
        // The normalizer must return the engine's words as they are, which means the engine left
        // it nothing to rewrite. This holds for every number, also those left out of the
        // comparison below.
        EXPECT_EQ(MandarinNumberNormalizer::normalize(*spoken), *spoken) << text;
        // The length is tested first, so the second character is read only when it exists.
        const bool mobile = text.size() == 11 && text[0] == '1' && text[1] >= '3';
        if (!skipsZerosBeforeThousands(value) && !mobile) {
            EXPECT_EQ(*spoken, MandarinNumberNormalizer::cardinal(value)) << text;
        }
    }
    // These forms have no reference reading here. The loop checks only that the engine answers and
    // that the second normalizer finds nothing to change.
    for (const char* text : {"2024年3月5号", "8:30", "12:00", "¥12.50", "$3", "€0.5", "50%", "3/4", "12/25", "3.14", "-5",
                             "１２", "2024-03-05", "13812345678", "2023-2024年", "5-10kg", "第2个",
                             "第3.1.2节", "1/1/99", "+100%", "24:00", "400-800-1234", "3月-5月", "需要 2 个参数"}) {
        const auto spoken = TextNormalizationEngine::normalize(text, "zh");
        ASSERT_TRUE(spoken.has_value()) << text;
        EXPECT_EQ(MandarinNumberNormalizer::normalize(*spoken), *spoken) << text << " → " << *spoken;
    }
}
#endif

TEST_F(RozuriZivTextRoadTest, TextsWithoutPhonemesFailNamingTheText) {
    // Each message is matched in full. Spanish and French quote the text, the Japanese converter
    // reports empty input in its own words, and English shows "(empty input)" where a text would
    // stand.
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
        // The managers are not initialized beforehand, so the check on the text has to give this
        // error without that call.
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
        // The text counts as normalized even when the engine gave nothing. Phonemes that pass
        // through leave this field unset instead.
        EXPECT_EQ(result.normalizedText, c.text);
        // Each variant hands the engine its own language code.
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
    // `phonemes` and the detailed call must take the same road, or callers would see phonemes that
    // were not spoken.
    EXPECT_EQ(detailed.phonemes, english.phonemes("Abba, Bab."));
    // Only the words are looked for, which leaves the handling of the punctuation open.
    EXPECT_THAT(detailed.phonemes, HasSubstr("abba"));
    EXPECT_THAT(detailed.phonemes, HasSubstr("bab"));
    EXPECT_FALSE(detailed.samples.empty());
    // Runs the synthesis a second time, so the models have to give the same samples again for the
    // bytes to match.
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
        {"Abba left on March 3, 2024 at 10:30 p.m.", "Abba left on March third twenty twenty four at ten thirty p m."},
        {"Abba was born in 1984.", "Abba was born in nineteen eighty four."},
    };
    for (const auto& c : cases) {
        const auto result = english.synthesizeDetailed(c.text);
        EXPECT_EQ(result.normalizedText, c.normalized) << c.text;
        // "Abba" stands in each sentence because its phonemes are known from the test lexicon; the
        // other words have no expected form here.
        EXPECT_THAT(result.phonemes, HasSubstr("abba")) << c.text;
    }
    // `SetUp` emptied the list, so any entry would mean that the scripted engine had still been in
    // place.
    EXPECT_TRUE(ScriptedTextEngine::calls.empty());
}
#endif

TEST_F(RozuriZivTextRoadTest, EnglishSpeaksWithTheNeuralModelAloneWhenTheLexiconFileCannotBeHad) {
    cacheEnglishG2PModels();
    // Only this one path is refused; the hub answers other paths as usual.
    answer("us_lexicon_cache.json", Reply::withStatus(404));
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();  // fetches the neural G2P models; the lexicon's failure is the downloader's line
    EXPECT_TRUE(log_.contains("English lexicon cache unavailable (", "RozuriZivResourceDownloader"));

    const auto result = english.synthesizeDetailed("cab");
    EXPECT_EQ(result.phonemes, "kɑb");
    // The downloader has already reported the missing file, so the manager adds no second warning.
    // It warns when a file is there but cannot be read.
    EXPECT_FALSE(managerWarned("English lexicon unavailable ("));
    // Taken after the first synthesis, so the attempts of `initialize` and of that call are left
    // out of the differences below.
    const auto before = requestsFor("us_lexicon_cache.json");
    english.phonemes("cab");
    EXPECT_EQ(requestsFor("us_lexicon_cache.json"), before + 1);  // tried again

    // Once the file can be had, the lexicon is used and kept.
    hub_.setInterceptor({});
    // "cab" keeps its neural reading even now, because the lexicon does not hold it. "abba" is the
    // word whose entry is used.
    EXPECT_EQ(english.phonemes("abba cab"), "abba kɑb");
    english.phonemes("abba");
    // One request for the attempt that was refused and one for the attempt that succeeded. The
    // last call made none, so only a success is kept.
    EXPECT_EQ(requestsFor("us_lexicon_cache.json"), before + 2);
}

TEST_F(RozuriZivTextRoadTest, EnglishWarnsWhenTheStoreOrTheLexiconFailsAndTriesAgain) {
    // A lexicon file that cannot be decoded.
    cacheEnglishG2PModels();
    // An unfinished JSON object. The file exists, so it is read from the cache instead of being
    // fetched, and decoding fails.
    std::ofstream(sharedFolder() / "us_lexicon_cache.json") << "{";
    RozuriZivManager english(RozuriZivVariant::english);
    english.initialize();
    EXPECT_EQ(english.phonemes("cab"), "kɑb");
    EXPECT_TRUE(managerWarned("English lexicon unavailable (Processing failed: Failed to load lexicon cache: "));
    // Without clearing, the first warning would satisfy the second check, and a manager that
    // warned only once would pass.
    log_.clear();
    english.phonemes("cab");
    EXPECT_TRUE(managerWarned("English lexicon unavailable (Processing failed: Failed to load lexicon cache: "));

    // Repaired, the next resolution reads it.
    std::ofstream(sharedFolder() / "us_lexicon_cache.json", std::ios::trunc) << testsupport::TinyKokoroFrontEnds::englishLexiconJSON();
    EXPECT_EQ(english.phonemes("abba"), "abba");

    // A store that cannot load: the neural model alone, with the warning naming the cause.
    ModelHub::setOfflineMode(true);
    // This manager looks for its store in a folder that has no models, and offline mode keeps it
    // from fetching them. The neural model still works, because its files lie in the shared
    // folder.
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
    // The custom entry wins for "abba", while "bab" still comes from the lexicon loaded earlier.
    EXPECT_EQ(custom.phonemes, "ʃʃ bab");
    EXPECT_NE(custom.samples, plain.samples);

    // An empty map takes the custom entries away again.
    english.setEnglishCustomLexicon({});
    // After the cleanup "bab" still has its first reading and not ʃ, so the lexicon in memory
    // survives it.
    english.cleanup();
    EXPECT_EQ(english.phonemes("abba bab"), "abba bab");
}

TEST_F(RozuriZivTextRoadTest, MandarinCustomLexiconThroughTheManager) {
    RozuriZivManager mandarin(RozuriZivVariant::mandarin);
    // Each phoneme group of an entry is marked with @, one for each of the two characters. The
    // marks do not appear in the phonemes.
    mandarin.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄇㄚ1 @ㄇㄚ1\n"));
    EXPECT_EQ(mandarin.phonemes("你好"), "ㄇㄚ1ㄇㄚ1");
    RozuriZivManager english(RozuriZivVariant::english);
    english.setMandarinCustomLexicon(MandarinCustomLexicon::empty());  // accepted, not read
}

TEST_F(RozuriZivTextRoadTest, OddTextsFailCleanlyOrSpeak) {
    // The length is given explicitly because a plain literal would end at the NUL: 4 + 1 + 3 = 8
    // bytes. The Japanese text has 6 + 1 + 6 = 13, as each of its characters takes three bytes.
    const std::string withNul("abba\0bab", 8);
    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "abba ";
    // Punctuation alone speaks in Mandarin and Japanese but fails in English and French. The
    // 1000-character text is too long in each of the five variants.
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
        // The other variants load what they need on their first synthesis.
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

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
TEST_F(RozuriZivTextRoadTest, SpanishNumbersMoneyDatesAndTimesAreSpokenThroughTheRealEngine) {
    // Agreement and units are part of the reading: 200 personas becomes doscientas, and the "h."
    // after the time is absorbed.
    TextNormalizationEngine::setFunctions(nullptr, nullptr);  // nemo_tn_fst and its Spanish grammars
    RozuriZivManager spanish(RozuriZivVariant::spanish);
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"Tengo 21 años y 3,5 kg.", "Tengo veintiún años y tres coma cinco kilogramos."},
        {"Cuesta 12,50 €.", "Cuesta doce euros con cincuenta céntimos."},
        {"Llegó el 3 de mayo de 2024 a las 14:30 h.",
         "Llegó el tres de mayo de dos mil veinticuatro a las catorce y treinta."},
        {"Son 200 personas.", "Son doscientas personas."},
    };
    for (const auto& c : cases) {
        const auto result = spanish.synthesizeDetailed(c.text);
        // The converter does no normalizing of its own that this could hide: the engine's text is
        // compared before any phonemes are.
        EXPECT_EQ(result.normalizedText, c.normalized) << c.text;
        // The converter spoke the engine's reading, which has nothing left to normalize.
        EXPECT_EQ(result.phonemes, spanish.phonemes(c.normalized)) << c.text;
        EXPECT_EQ(result.phonemes.find_first_of("0123456789"), std::string::npos) << c.text;
    }
    // Shows that the readings came from the real engine and not from a scripted answer.
    EXPECT_TRUE(ScriptedTextEngine::calls.empty());
}
#endif

}  // namespace
}  // namespace sonwright

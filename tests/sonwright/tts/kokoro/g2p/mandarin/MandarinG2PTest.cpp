// The Mandarin pipeline over the tiny dictionaries: normalisation, segmentation, polyphones,
// custom words and the bopomofo output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2pwModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2pwModel.hpp"
#include "support/TinyMandarinAssets.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyMandarinAssets;
using testsupport::WhatIs;
using G2P = MandarinG2P;

MandarinPinyinDict dict() {
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(testsupport::asBytes(TinyMandarinAssets::phrasesImage())),
                              MandarinPinyinDict::parseSingles(testsupport::asBytes(TinyMandarinAssets::singlesImage())));
}

// 好 and 行 with their readings; the model prefers ㄏㄠˇ for 好 (token id 4) and ㄏㄤˊ for 行 (5).
// Labels in byte order: 0 ㄏㄠˇ, 1 ㄏㄠˋ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ.
std::shared_ptr<const MandarinG2pwModel> polyphoneModel(std::atomic<int>& calls) {
    MandarinBertTokenizer::Vocab vocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"好", 4}, {"行", 5}};
    std::vector<std::vector<float>> scores(6, std::vector<float>(4, 0.0f));
    scores[4] = {0.9f, 0.1f, 0, 0};
    scores[5] = {0, 0, 0.8f, 0.3f};
    return std::make_shared<const MandarinG2pwModel>(
        testsupport::TinyG2pwModel::inProcess(scores, calls), MandarinBertTokenizer(vocab),
        MandarinPolyphoneCatalog("好 ㄏㄠˇ\n好 ㄏㄠˋ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n"), 32);
}

TEST(MandarinG2P, SpeaksTextAsBopomofoWithToneDigits) {
    const G2P g2p(dict());
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"你好。", "ㄋㄧ2ㄏㄠ3."},                  // two third tones in a run: second + third
        {"你，好", "ㄋㄧ3,ㄏㄠ3"},                 // a comma splits the run
        {"你、好", "ㄋㄧ3,ㄏㄠ3"},
        {"『你』", "“ㄋㄧ3”"},
        {"你ABc好", "ㄋㄧ3ABcㄏㄠ3"},              // Latin text verbatim, and no sandhi across it
        {"  你 \t\n 好  ", "ㄋㄧ3 ㄏㄠ3"},         // one space for a run, none at the ends
        {"你😀好", "ㄋㄧ3😀ㄏㄠ3"},                // no reading: passed through
        {"中国人", "ㄓ中1ㄍ我2ㄖㄣ2"},              // the longest phrase
        {"行", "ㄒ应2"},                           // a polyphone takes its first reading
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;

    EXPECT_THAT([&] { g2p.phonemize(" \n\t "); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed, WhatIs(HasSubstr("(empty input)"))));
}

TEST(MandarinG2P, NormalizesPunctuationAndWhiteSpace) {
    EXPECT_EQ(G2P::normalizeText("  你，好、吗。！？；：（）／「」『』  "), "你,好,吗.!?;:()/“”“”");
    EXPECT_EQ(G2P::normalizeText("a \t\n b"), "a b");
    EXPECT_EQ(G2P::normalizeText(" \n "), "");
}

TEST(MandarinG2P, AnUntranslatableTextFailsNamingIt) {
    testsupport::LogCapture log;
    // 嗯 reads ňg here: the syllable ng3 has no bopomofo form.
    const G2P g2p(MandarinPinyinDict({}, {{U'嗯', {"ňg"}}, {U'你', {"nǐ"}}}));
    EXPECT_THAT([&] { g2p.phonemize("嗯"); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs(HasSubstr("Mandarin G2P produced no phonemes for input '嗯'"))));
    EXPECT_TRUE(log.contains("Mandarin G2P dropped untranslatable syllable 'ng3'", "MandarinG2P"));
    EXPECT_EQ(g2p.phonemize("嗯你"), "ㄋㄧ3");  // the rest of the text is still spoken
}

TEST(MandarinG2P, ACustomWordWinsAtItsPosition) {
    G2P g2p(dict());
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("中 @ㄓㄨㄥ4\n国人 guo3 ren2\n好人 hao3 @ㄖㄣ2 hao3\n"));
    const auto chars = StringUtils::characters("他中国人");
    // 他 matched nothing and comes first; 中 beats the longer phrase 中国人.
    const auto result = g2p.segment(chars);
    EXPECT_THAT(result.segments,
                ElementsAre(G2P::Segment(G2P::Pinyin{{"tā"}, 1}), G2P::Segment(G2P::Literal{"ㄓㄨㄥ4"}),
                            G2P::Segment(G2P::Syllables{{{"guo", 3, false}, {"ren", 2, false}}})));
    EXPECT_EQ(g2p.phonemize("他中国人"), "ㄊㄚ1ㄓㄨㄥ4ㄍ我3ㄖㄣ2");
    // Custom pinyin joins the run around it (我 and hao3 are two third tones); custom bopomofo
    // ends the run. Where a dictionary phrase starts first, it wins: 你好 before 好人.
    EXPECT_EQ(g2p.phonemize("我好人"), "我2ㄏㄠ3ㄖㄣ2ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize("你好人"), "ㄋㄧ2ㄏㄠ3ㄖㄣ2");
}

TEST(MandarinG2P, PolyphonesTakeTheModelsReadingOutsideTheSandhi) {
    std::atomic<int> calls{0};
    const auto chars = StringUtils::characters("好好行");
    const G2P plain(dict());
    const auto segments = plain.segment(chars);
    EXPECT_THAT(segments.polyphoneTargets,
                ElementsAre(G2P::PolyphoneTarget{0, 0}, G2P::PolyphoneTarget{1, 1}, G2P::PolyphoneTarget{2, 2}));
    EXPECT_EQ(plain.phonemize("好好行"), "ㄏㄠ2ㄏㄠ3ㄒ应2");

    const G2P withModel(dict(), std::nullopt, polyphoneModel(calls));
    EXPECT_EQ(withModel.phonemize("好好行"), "ㄏㄠ3ㄏㄠ3ㄏㄤ2");  // the model's readings, no sandhi between them
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(withModel.phonemize("你们"), "ㄋㄧ3ㄇㄣ5");  // no polyphone: no model call
    EXPECT_EQ(calls, 3);
}

TEST(MandarinG2P, AFailingModelLeavesTheDictionaryReadings) {
    testsupport::TemporaryDirectory folder;
    testsupport::LogCapture log;
    const auto bundle = testsupport::TinyG2pwModel::writeBundle(folder.path(), std::vector<std::vector<float>>(6, {0, 0, 0, 0}),
                                                               testsupport::TinyG2pwModel::Logits::missing);
    MandarinBertTokenizer::Vocab vocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
    const G2P g2p(dict(), std::nullopt,
                  std::make_shared<const MandarinG2pwModel>(coreml::MLModel::load(bundle), MandarinBertTokenizer(vocab),
                                                            MandarinPolyphoneCatalog("好 ㄏㄠˇ\n好 ㄏㄠˋ\n"), 8));
    EXPECT_EQ(g2p.phonemize("好好行"), G2P(dict()).phonemize("好好行"));
    EXPECT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.contains("g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to dict pick",
                             "MandarinG2P"));
}

TEST(MandarinG2P, RunsOfUnmatchedCharactersAreReadCharacterByCharacter) {
    const auto chars = StringUtils::characters("今天气");  // no phrase covers them
    const G2P plain(dict());
    const G2P segmented(dict(), MandarinJiebaHmm(TinyMandarinAssets::hmmTables()));
    const std::vector<G2P::Segment> expected{G2P::Pinyin{{"jīn"}, 1}, G2P::Pinyin{{"tiān"}, 1}, G2P::Pinyin{{"qì"}, 1}};
    EXPECT_EQ(plain.segment(chars).segments, expected);
    EXPECT_EQ(segmented.segment(chars).segments, expected);
    EXPECT_EQ(segmented.phonemize("今天气"), plain.phonemize("今天气"));
}

TEST(MandarinG2P, LooksForChineseCharacters) {
    const struct {
        const char* text;
        bool hanzi;
    } cases[] = {
        {"〇", true}, {"中", true}, {"㐀", true}, {"\U00020000", true}, {"\U00030000", true}, {"豈", true},
        {"かなカナ", false}, {"Latin only", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(G2P::looksLikeHanzi(c.text), c.hanzi) << c.text;
}

}  // namespace
}  // namespace sonwright

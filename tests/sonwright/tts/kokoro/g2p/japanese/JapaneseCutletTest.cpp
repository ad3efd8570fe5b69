/*
 * Checks the path from Japanese text to phonemes step by step and then as a whole. Half-width
 * forms are folded, digit runs are replaced by their kana reading, the tokenizer splits the text
 * into words, and each word's kana are turned into phonemes. A layout step then decides where
 * spaces go around punctuation and which neighbouring words merge. The early tests need no
 * dictionary; the last one writes a small dictionary to a temporary folder and runs the full
 * chain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseNumberReader.hpp"
#include "support/MecabDictionaryWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

using Cutlet = JapaneseCutlet;
using testsupport::MecabDictionaryWriter;

// Uses the same text as surface and as reading, so the kana rules can be tested without a
// tokenizer.
std::string kanaWord(const std::string& hira) { return Cutlet::romajiWord({hira, hira, Cutlet::hiraganaType}); }

TEST(JapaneseCutlet, FoldsHalfWidthFormsOnly) {
    // A half-width kana and its separate voicing mark fold into one character. The full-width
    // tilde becomes a wave dash only before a digit in these rows, and the full-width Ａ is left
    // for a later step.
    const struct {
        const char* text;
        const char* folded;
    } cases[] = {
        {"ｶﾞｷﾞ", "ガギ"}, {"～5", "〜5"}, {"～a", "～a"}, {"Ａ", "Ａ"}, {"ｱ､ｲ｡", "ア、イ。"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Cutlet::foldingHalfWidthForms(c.text), c.folded) << c.text;
}

TEST(JapaneseCutlet, NormalizesDashesSmallKatakanaAndDigitRuns) {
    // Each digit run gets a space in front, and a wave dash between numbers is read から. The comma
    // splits 1,000 into the runs 1 and 000, so it reads いち and then ゼロ.
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"3〜5", " さんから ご"}, {"１２", " じゅうに"}, {"1,000", " いち, ゼロ"}, {"3.5", " さん. ご"},
        {"ㇰ", "ク"}, {"〜", "〜"}, {"ａｂ", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(Cutlet::normalize(c.text), c.normalized) << c.text;
}

TEST(JapaneseNumberReader, ReadsNumbersAloud) {
    // Up to nine digits are read with their units, ten are read digit by digit. Leading zeros are
    // dropped, so 007 is なな, and commas are ignored when they reach the reader. A thousand is せん
    // in 1001 but いっせん after まん in 11000.
    const struct {
        const char* digits;
        const char* reading;
    } cases[] = {
        {"0", "ゼロ"},
        {"007", "なな"},
        {"10", "じゅう"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"110", "ひゃくじゅう"},
        {"300", "さんびゃく"},
        {"1001", "せんいち"},
        {"3000", "さんぜん"},
        {"10000", "いちまん"},
        {"11000", "いちまんいっせん"},
        {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {"1,234", "せんにひゃくさんじゅうよん"},
        {",", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(c.digits), c.reading) << c.digits;
}

TEST(JapaneseCutlet, ReadsKanaWithTheirContextRules) {
    // The sound of ん depends on what follows: m before p, ɲ before ʥ, ŋ before k, and ɴ at the end
    // of a word. The mark ゝ repeats the kana before it and ゞ repeats it voiced. A small ゃ with
    // nothing before it is dropped.
    const struct {
        const char* kana;
        const char* phonemes;
    } cases[] = {
        {"さんぽ", "sampo"}, {"かんじ", "kaɲʥi"}, {"ほん", "hoɴ"},   {"きって", "kʲiʔte"}, {"らーめん", "ɾaːmeɴ"},
        {"きゃく", "kʲakɯ"}, {"みぇ", "mʲe"},     {"かゝ", "kaka"},  {"すゞ", "sɨzɨ"},     {"ゃく", "kɯ"},
        {"がっこう", "ɡaʔkoɯ"}, {"ぎんこう", "ɡʲiŋkoɯ"}, {"ゔゅ", "bʲɨ"}, {"々", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kanaWord(c.kana), c.phonemes) << c.kana;
    // With no reading the surface is used if it is Latin text; a kanji has no phonemes and gives
    // an empty string.
    EXPECT_EQ(Cutlet::romajiWord({"ABC", "", 2}), "ABC");
    EXPECT_EQ(Cutlet::romajiWord({"漢", "", 2}), "");
    EXPECT_EQ(Cutlet::romajiWord({"「!」", "", Cutlet::symbolType}), "“!”");
    EXPECT_EQ(Cutlet::kanaTable().size(), 189u);
    // The table must use ɡ (U+0261) and not the ASCII letter that looks the same.
    for (const auto& [kana, phonemes] : Cutlet::kanaTable()) EXPECT_EQ(phonemes.find('g'), std::string::npos) << kana;
    EXPECT_EQ(Cutlet::kanaTable().at("が"), "\u0261a");
}

TEST(JapaneseCutlet, SpacesAroundAGlottalStopFollowItsNeighbours) {
    // A space goes when there is a sound on both sides of it. Punctuation next to the space, or
    // nothing before it, keeps it.
    const struct {
        const char* text;
        const char* spaced;
    } cases[] = {
        {"kaʔ te", "kaʔte"}, {"ka ʔte", "kaʔte"}, {"ka. ʔte", "ka. ʔte"}, {"kaʔ «te»", "kaʔ «te»"},
        {" ʔa", " ʔa"},      {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Cutlet::removingSpacesAroundGlottalStop(c.text), c.spaced) << c.text;
}

TEST(JapaneseCutlet, LaysOutPunctuationAndMergesListedCompounds) {
    const std::vector<Cutlet::Word> words{
        {"「", "「", Cutlet::symbolType}, {"ほん", "ほん", 6}, {"や", "や", 6}, {"。", "。", Cutlet::symbolType}};
    // The flag says whether a space follows the token: none after the opening quote, and none
    // after ja because the full stop attaches to it.
    EXPECT_THAT(Cutlet::romajiTokens(words, {}),
                testing::ElementsAre(Cutlet::Token{"“", false}, Cutlet::Token{"hoɴ", true}, Cutlet::Token{"ja", false},
                                     Cutlet::Token{".", true}));
    // Listed, "ほんや" is one word and its ん reads before や.
    EXPECT_THAT(Cutlet::romajiTokens(words, {"ほんや"}),
                testing::ElementsAre(Cutlet::Token{"“", false}, Cutlet::Token{"hoɴja", false}, Cutlet::Token{".", true}));
}

TEST(JapaneseCutlet, PhonemizesTextThroughTheTokenizer) {
    testsupport::TemporaryDirectory folder;
    MecabDictionaryWriter writer;
    // The pronunciation differs from the spelling reading: へ is read エ and 東京 has long vowels. The
    // expected texts therefore show that the pronunciation is the one in use.
    writer.word("東京", 1, 1, 100, "東京", "トーキョー", "トウキョウ")
        .word("へ", 1, 1, 10, "へ", "エ", "ヘ")
        .word("行く", 1, 1, 50, "行く", "イク", "イク")
        .word("。", 1, 1, 0, "。", "", "")
        .word("「", 1, 1, 0, "「", "", "")
        .word("」", 1, 1, 0, "」", "", "");
    writer.write(folder.path());
    // The dictionary files must be written before this line, since the constructor opens them.
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(folder.path()));
    EXPECT_EQ(Cutlet::phonemize("", tokenizer, {}), "");
    EXPECT_EQ(Cutlet::phonemize("東京へ行く。", tokenizer, {}), "toːkʲoː e ikɯ.");
    EXPECT_EQ(Cutlet::phonemize("「東京」", tokenizer, {}), "“toːkʲoː”");
    EXPECT_EQ(Cutlet::phonemize("東京へ 「行く」", tokenizer, {}), "toːkʲoː e “ikɯ”");
    // None of this text is in the dictionary, and the digit still comes out as its reading さん.
    EXPECT_EQ(Cutlet::phonemize("カナ 3", tokenizer, {}), "kana saɴ");
}

}  // namespace
}  // namespace sonwright

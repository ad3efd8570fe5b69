/*
 * Checks two ways of turning a pinyin syllable into a base and a tone number. One reads the tone
 * from diacritics and gives a result for any text in its table, the other accepts letters followed
 * by a tone digit and otherwise gives nullopt. Both write ü as v, whether it is precomposed or
 * decomposed.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace sonwright {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizer, NormalizeTakesTheToneFromTheMarkAndKeepsEverythingElse) {
    const struct {
        const char* pinyin;
        // Tone 5 means that no tone mark was found. The diaeresis is not a tone: "lü" gives lv
        // with 5, while "lǜ" gives lv with 4.
        Syllable expected;
    } cases[] = {
        {"zhōng", {"zhong", 1, false}},
        {"ma", {"ma", 5, false}},
        {"lǜ", {"lv", 4, false}},
        {"nǚ", {"nv", 3, false}},
        {"lü", {"lv", 5, false}},
        {"ń", {"n", 2, false}},
        {"ň", {"n", 3, false}},
        {"ḿ", {"m", 2, false}},
        // Decomposed: u, combining diaeresis, combining caron; and o with a combining macron.
        {"nu\u0308\u030C", {"nv", 3, false}},
        {"zho\u0304ng", {"zhong", 1, false}},
        // A later mark overrides an earlier one.
        {"hǎò", {"hao", 4, false}},
        // No lower-casing, digits stay in the base.
        {"Zhōng", {"Zhong", 1, false}},
        {"zhong1", {"zhong1", 5, false}},
        // Upper-case marked vowels are not in the table.
        {"Ā", {"Ā", 5, false}},
        {"", {"", 5, false}},
    };
    for (const auto& [pinyin, expected] : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(pinyin), expected) << pinyin;
}

TEST(MandarinPinyinNormalizer, DigitFormAcceptsLettersAndOneToneDigitOnly) {
    const struct {
        const char* text;
        // An empty result means the text is not in digit form: the tone lies outside 1 to 5,
        // letters are missing, or a character such as a hyphen, space or marked vowel intervenes.
        // Unlike normalize, this form lower-cases, so "LV4" gives lv.
        std::optional<Syllable> expected;
    } cases[] = {
        {"zhong1", Syllable{"zhong", 1, false}},
        {"LV4", Syllable{"lv", 4, false}},
        {"lü3", Syllable{"lv", 3, false}},
        {"LÜ3", Syllable{"lv", 3, false}},
        {"lu\u03082", Syllable{"lv", 2, false}},
        {"ma5", Syllable{"ma", 5, false}},
        {"ma0", std::nullopt},
        {"ma6", std::nullopt},
        {"ma", std::nullopt},
        {"1", std::nullopt},
        {"zhōng1", std::nullopt},
        {"zh-ong2", std::nullopt},
        {"zh ong2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(text), expected) << text;
}

}  // namespace
}  // namespace sonwright

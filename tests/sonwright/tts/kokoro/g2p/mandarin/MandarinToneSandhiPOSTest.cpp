/*
 * Runs MandarinToneSandhiPOS::apply on small syllable lists and compares the tones it leaves. Each
 * word is a half-open range of syllable indexes and each tag belongs to the word at the same
 * position, so both lists must have equal length. apply writes into the list it is given, so the
 * tests hand it a copy and keep the original for comparison.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhiPOS.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sonwright {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;
using WordRange = MandarinToneSandhiPOS::WordRange;

std::vector<int> tonesOf(const Syllables& syllables) {
    std::vector<int> tones;
    for (const auto& syllable : syllables) tones.push_back(syllable.tone);
    return tones;
}

// "run inside a word, then across" shows both passes: zhan3 lan3 share a word and give 2 3, then
// lan3 meets guan3 in the next word and gives 2 3 again, so the whole reads 2 2 3. An empty range
// between two words, as in {1, 1}, keeps them from meeting, and 3 3 stays.
TEST(MandarinToneSandhiPOS, WordsAndTagsDecideBuYiAndThirdTones) {
    const struct {
        const char* name;
        Syllables syllables;
        std::vector<WordRange> words;
        std::vector<std::string> tags;
        std::vector<int> expected;
    } cases[] = {
        {"A-not-A keeps bu4", {{"dui", 4}, {"bu", 4}, {"dui", 4}}, {{0, 1}, {1, 2}, {2, 3}}, {"a", "d", "a"}, {4, 4, 4}},
        {"bu4 first", {{"bu", 4}, {"shi", 4}}, {{0, 2}}, {"v"}, {2, 4}},
        {"bu4 between different bases", {{"ta", 1}, {"bu", 4}, {"qu", 4}}, {{0, 1}, {1, 3}}, {"r", "v"}, {1, 2, 4}},
        {"lone numeral yi1 stays", {{"yi", 1}, {"ge", 4}}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {"yi1 in a longer word changes", {{"yi", 1}, {"ge", 4}}, {{0, 2}}, {"m"}, {2, 4}},
        {"yi1 alone but not a numeral", {{"yi", 1}, {"tian", 1}}, {{0, 1}, {1, 2}}, {"d", "n"}, {4, 1}},
        {"yi1 outside every word", {{"yi", 1}, {"ge", 4}}, {{1, 2}}, {"q"}, {2, 4}},
        {"three one-syllable third tones", {{"wo", 3}, {"hen", 3}, {"hao", 3}}, {{0, 1}, {1, 2}, {2, 3}},
         {"r", "d", "a"}, {2, 2, 3}},
        {"run inside a word, then across", {{"zhan", 3}, {"lan", 3}, {"guan", 3}}, {{0, 2}, {2, 3}}, {"v", "n"},
         {2, 2, 3}},
        {"empty words are skipped across", {{"ni", 3}, {"hao", 3}}, {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, {3, 3}},
    };
    for (const auto& c : cases) {
        Syllables syllables = c.syllables;
        MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(tonesOf(syllables), c.expected) << c.name;
    }
}

TEST(MandarinToneSandhiPOS, BrokenPreconditionsThrowAndChangeNothing) {
    const Syllables original = {{"bu", 4}, {"shi", 4}};
    const struct {
        const char* name;
        std::vector<WordRange> words;
        std::vector<std::string> tags;
    } cases[] = {
        {"more tags than words", {{0, 2}}, {"v", "n"}},
        {"no words for two syllables", {}, {}},
        {"range past the list", {{0, 3}}, {"v"}},
        {"reversed range", {{2, 1}}, {"v"}},
    };
    for (const auto& c : cases) {
        Syllables syllables = original;
        EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, c.words, c.tags), std::invalid_argument) << c.name;
        // The list must be checked before the first write, since bu4 shi4 would otherwise already
        // read 2 4 here.
        EXPECT_EQ(syllables, original) << c.name;
    }
    // One syllable or none needs no words.
    Syllables one = {{"yi", 1}};
    MandarinToneSandhiPOS::apply(one, {}, {});
    EXPECT_EQ(one[0].tone, 1);
}

}  // namespace
}  // namespace sonwright

/*
 * Parses short pinyin strings into syllables, runs MandarinToneSandhi::apply on them in place and
 * compares the result with a second parsed string. No words or tags are involved, so the tones
 * alone decide.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonwright {
namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

// "bu4 shi4" as syllables.
Syllables syllablesOf(const std::string& text) {
    Syllables syllables;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The last character is the tone digit and the rest the base: "shi4" gives "shi" and 4.
        // Words must be parted by exactly one space, because back() needs a word that is not
        // empty.
        syllables.push_back({word.substr(0, word.size() - 1), word.back() - '0', false});
        start = end + 1;
    }
    return syllables;
}

// "yi1 bu4 shi4" shows why the old tones count: yi sees bu4 and becomes yi2, though bu itself
// turns into bu2. Had yi seen bu2, it would have become yi4, as before nian2.
TEST(MandarinToneSandhi, BuYiAndThirdToneRulesUseTheTonesFromBeforeThePass) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"bu4 shi4", "bu2 shi4"},
        {"bu4 hao3", "bu4 hao3"},
        {"yi1 ge4", "yi2 ge4"},
        {"yi1 tian1", "yi4 tian1"},
        {"yi1 nian2", "yi4 nian2"},
        {"yi1 qi3", "yi4 qi3"},
        {"yi1 de5", "yi1 de5"},
        {"ni3 hao3", "ni2 hao3"},
        {"wo3 ye3 hen3 hao3", "wo2 ye2 hen2 hao3"},
        {"yi1 bu4 shi4", "yi2 bu2 shi4"},
        // Runs are maximal and separate.
        {"ni3 hao3 ma5 hen3 hao3", "ni2 hao3 ma5 hen2 hao3"},
        // Only yi1 and bu4 change.
        {"yi2 ge4", "yi2 ge4"},
        {"bu2 shi4", "bu2 shi4"},
        {"hao3", "hao3"},
    };
    for (const auto& [input, expected] : cases) {
        Syllables syllables = syllablesOf(input);
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(syllables, syllablesOf(expected)) << input;
    }
}

}  // namespace
}  // namespace sonwright

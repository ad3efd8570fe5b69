#include "sonwright/tts/kokoro/g2p/mandarin/MandarinErhua.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonwright {
namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

TEST(MandarinErhua, MergesAFollowingErIntoTheSyllableBefore) {
    const struct {
        Syllables input;
        Syllables expected;
    } cases[] = {
        {{{"hua", 1, false}, {"er", 2, false}}, {{"hua", 1, true}}},
        // "er er" is no erhua.
        {{{"er", 2, false}, {"er", 2, false}}, {{"er", 2, false}, {"er", 2, false}}},
        // Only the syllables count, not the words they came from.
        {{{"nv", 3, false}, {"er", 2, false}}, {{"nv", 3, true}}},
        // Any tone of er; several merges in one run, counted from the end.
        {{{"wan", 2, false}, {"er", 5, false}, {"hua", 1, false}, {"er", 2, false}},
         {{"wan", 2, true}, {"hua", 1, true}}},
        // The last er follows an er and stays; the one before it merges.
        {{{"hua", 1, false}, {"er", 2, false}, {"er", 4, false}}, {{"hua", 1, true}, {"er", 4, false}}},
        // An empty base takes no erhua.
        {{{"", 5, false}, {"er", 2, false}}, {{"", 5, false}, {"er", 2, false}}},
        {{{"er", 2, false}}, {{"er", 2, false}}},
        {{}, {}},
    };
    for (const auto& [input, expected] : cases) {
        Syllables syllables = input;
        MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, expected);
    }
}

}  // namespace
}  // namespace sonwright

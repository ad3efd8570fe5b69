#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sonwright {
namespace {

TEST(MandarinBopomofoMap, EncodesInitialFinalErhuaAndTone) {
    const struct {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    } cases[] = {
        {"zhong", 1, false, "ㄓ中1"},
        {"ni", 2, false, "ㄋㄧ2"},
        {"hao", 3, false, "ㄏㄠ3"},
        // The vowels after z, c, s and after zh, ch, sh, r.
        {"zi", 4, false, "ㄗㄭ4"},
        {"si", 1, false, "ㄙㄭ1"},
        {"shi", 4, false, "ㄕ十4"},
        {"ri", 4, false, "ㄖ十4"},
        // u after j, q, x is ü.
        {"ju", 3, false, "ㄐㄩ3"},
        {"xue", 2, false, "ㄒ月2"},
        {"quan", 2, false, "ㄑ元2"},
        {"jun", 1, false, "ㄐ云1"},
        {"lv", 4, false, "ㄌㄩ4"},
        {"lve", 4, false, "ㄌ月4"},
        // Contracted spellings.
        {"hui", 4, false, "ㄏ为4"},
        {"dun", 1, false, "ㄉ文1"},
        {"liu", 2, false, "ㄌ又2"},
        // Zero-initial spellings.
        {"yi", 1, false, "ㄧ1"},
        {"wo", 3, false, "我3"},
        {"yuan", 2, false, "元2"},
        {"you", 3, false, "又3"},
        {"wu", 3, false, "ㄨ3"},
        {"er", 2, false, "ㄦ2"},
        // Erhua, and a syllable that is only an initial.
        {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"m", 2, false, "ㄇ2"},
        // Tones outside 1 to 5 write no digit.
        {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},
        {"ma", 5, false, "ㄇㄚ5"},
        // No initial or no final entry.
        {"yo", 1, false, std::nullopt},
        {"ng", 2, false, std::nullopt},
        {"hm", 5, false, std::nullopt},
        {"Zhong", 1, false, std::nullopt},
        {"zhong1", 1, false, std::nullopt},
        {"lü", 4, false, std::nullopt},
        {"", 1, false, std::nullopt},
    };
    for (const auto& [base, tone, erhua, expected] : cases) {
        EXPECT_EQ(MandarinBopomofoMap::encode(base, tone, erhua), expected) << base << tone;
    }
}

TEST(MandarinBopomofoMap, AllowsFifteenPunctuationCharacters) {
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    EXPECT_EQ(punctuation.size(), 15u);
    for (const char* kept : {";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " "}) {
        EXPECT_TRUE(punctuation.contains(kept)) << kept;
    }
    for (const char* dropped : {"，", "。", "-", "'", "\n"}) EXPECT_FALSE(punctuation.contains(dropped)) << dropped;
}

}  // namespace
}  // namespace sonwright

// Numbers with their counters in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseCounted, ReadTheNumberWithItsCountersSoundChanges) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"2024年", "にせんにじゅうよねん"},
        {"4年", "よねん"},
        {"1分", "いっぷん"},
        {"3分", "さんぷん"},
        {"6分", "ろっぷん"},
        {"10分", "じゅっぷん"},
        {"25分", "にじゅうごふん"},
        {"300分", "さんびゃっぷん"},
        {"4時", "よじ"},
        {"7時", "しちじ"},
        {"9時", "くじ"},
        {"3時間", "さんじかん"},
        {"1時間30分", "いちじかんさんじゅっぷん"},
        {"7時間", "ななじかん"},
        {"1日", "いちにち"},
        {"2日", "ふつか"},
        {"14日", "じゅうよっか"},
        {"20日", "はつか"},
        {"12日", "じゅうににち"},
        {"1人", "ひとり"},
        {"2人", "ふたり"},
        {"4人", "よにん"},
        {"11人", "じゅういちにん"},
        {"1個", "いっこ"},
        {"8個", "はっこ"},
        {"4円", "よえん"},
        {"1500円", "せんごひゃくえん"},
        {"5万人", "ごまんにん"},
        {"5万3000円", "ごまんさんぜんえん"},
        {"50%", "ごじゅっパーセント"},
        {"1％", "いっパーセント"},
        {"20歳", "はたち"},
        {"3本", "さんぼん"},
        {"5kg", "ごキログラム"},
        {"2.5 km", "にてんごキロメートル"},
        {"5kgs", "ごkgs"},
        {"−3℃", "マイナスさんど"},
    });
}

#endif

// Cardinals, decimals and fractions of the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseCardinals, ReadInHiraganaWithTheSoundChangesOfHundredsAndThousands) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"0", "ゼロ"},
        {"11", "じゅういち"},
        {"300", "さんびゃく"},
        {"600", "ろっぴゃく"},
        {"800", "はっぴゃく"},
        {"3000", "さんぜん"},
        {"8000", "はっせん"},
        {"1,500", "せんごひゃく"},
        {"１２３", "ひゃくにじゅうさん"},
        {"11000", "いちまんせん"},
        {"10000000", "せんまん"},
        {"100000000", "いちおく"},
        {"1000000000000", "いっちょう"},
        {"8000000000000", "はっちょう"},
        {"3億5000万", "さんおくごせんまん"},
        {"1234567890123456", "せんにひゃくさんじゅうよんちょうごせんろっぴゃくななじゅうはちおくきゅうせんじゅうにまんさんぜんよんひゃくごじゅうろく"},
        {"12345678901234567", "いちにさんよんごろくななはちきゅうゼロいちにさんよんごろくなな"},
        {"007", "ゼロゼロなな"},
        {"-5", "マイナスご"},
        {"COVID-19", "COVID-じゅうきゅう"},
    });
}

TEST(JapaneseCardinals, DecimalsFractionsAndRanges) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"3.14", "さんてんいちよん"},
        {"0.5", "れいてんご"},
        {"3.05", "さんてんゼロご"},
        {"1/2", "にぶんのいち"},
        {"3/4", "よんぶんのさん"},
        {"x 1/12345678901234567 y", "x いちにさんよんごろくななはちきゅうゼロいちにさんよんごろくななぶんのいち y"},
        {"10~20", "じゅうからにじゅう"},
        {"3〜5人", "さんからごにん"},
        // A dash after a number with its unit is no minus sign.
        {"50%-60%", "ごじゅっパーセント-ろくじゅっパーセント"},
    });
}

#endif

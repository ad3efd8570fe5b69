// Telephone numbers in the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseTelephones, DigitByDigitWithYaoForOne) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"13812345678", "幺三八幺二三四五六七八"},
        {"138-1234-5678", "幺三八 幺二三四 五六七八"},
        {"010-12345678", "零幺零 幺二三四五六七八"},
        {"(0755) 1234 5678", "零七五五 幺二三四 五六七八"},
        {"+86 138 1234 5678", "加八六 幺三八 幺二三四 五六七八"},
        {"电话：13812345678。", "电话：幺三八幺二三四五六七八。"},
    });
}

#endif

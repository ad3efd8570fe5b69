// Money in the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseMoney, YuanInYuanJiaoAndFenOtherCurrenciesWithAPoint) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"¥12.50", "十二元五角"},
        {"￥3.05", "三元零五分"},
        {"¥12.55", "十二元五角五分"},
        {"¥0.5", "五角"},
        {"¥0.05", "五分"},
        {"¥2", "两元"},
        {"¥1,500", "一千五百元"},
        {"¥12.00", "十二元"},
        {"$3", "三美元"},
        {"$1.50", "一点五美元"},
        {"€0.5", "零点五欧元"},
        {"£20", "二十英镑"},
        {"1500元", "一千五百元"},
        {"5块钱", "五块钱"},
    });
}

#endif

// Cardinals, decimals, fractions, ordinals and ranges of the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseCardinals, ReadWithZerosWhereTheyAreSpoken) {
    // A run of skipped places inside a number is spoken as one 零: 1005 gives 一千零五, and 1050 gives
    // 一千零五十 because only the hundreds are missing. Ten opens as plain 十, but after a higher place
    // it is 一十, as in 110 and 10012. A leading zero, or seventeen digits, turns the reading digit
    // by digit.
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"0", "零"},
        {"2", "二"},
        {"10", "十"},
        {"12", "十二"},
        {"20", "二十"},
        {"110", "一百一十"},
        {"1005", "一千零五"},
        {"1050", "一千零五十"},
        {"2024", "二千零二十四"},
        {"10012", "一万零一十二"},
        {"20005", "二万零五"},
        {"100000", "十万"},
        {"1,000,000", "一百万"},
        {"１２３", "一百二十三"},
        {"123456789", "一亿二千三百四十五万六千七百八十九"},
        {"150001000", "一亿五千万一千"},
        {"100001000", "一亿零一千"},
        {"100010000", "一亿零一万"},
        {"1000000000000", "一兆"},
        {"1000000001000", "一兆零一千"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"007", "零零七"},
        {"-5", "负五"},
        {"COVID-19", "COVID-十九"},
    });
}

TEST(ChineseCardinals, DecimalsFractionsOrdinalsAndRanges) {
    // A fraction is spoken denominator first, so 12/25 starts with 二十五分之. A hyphen is 负 before a
    // lone number but 到 between two, and in 50%-60% each side keeps its own 百分之.
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"3.14", "三点一四"},
        {"0.5", "零点五"},
        {"3.05", "三点零五"},
        {"-2.5", "负二点五"},
        {"1/3", "三分之一"},
        {"3/4", "四分之三"},
        {"12/25", "二十五分之十二"},
        {"x 1/12345678901234567 y", "x 一二三四五六七八九零一二三四五六七分之一 y"},
        {"第2", "第二"},
        {"我是第2个", "我是第二个"},
        {"第12名", "第十二名"},
        {"3-5个", "三到五个"},
        {"增长50%-60%", "增长百分之五十到百分之六十"},
        {"10~20", "十到二十"},
    });
}

#endif

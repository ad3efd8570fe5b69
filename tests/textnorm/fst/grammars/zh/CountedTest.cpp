// Numbers with their measure words and units, and percentages, in the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseCounted, TwoIsLiangBeforeAMeasureWordButNotInANumber) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"我有12个苹果", "我有十二个苹果"},
        {"2个人", "两个人"},
        {"2本书", "两本书"},
        {"22个", "二十二个"},
        {"2000元", "两千元"},
        {"12000元", "一万二千元"},
        {"2万人", "两万人"},
        {"200个", "二百个"},
        {"2小时", "两小时"},
        {"2岁", "两岁"},
        {"2月", "二月"},
        {"2号", "二号"},
        {"2楼", "二楼"},
        {"2.5公斤", "二点五公斤"},
        {"2项", "两项"},
        {"2行代码", "两行代码"},
        {"2字节", "两字节"},
        // A number glued to a name in Latin letters is part of the name.
        {"“bzip2包含的想法”，共2包。", "“bzip二包含的想法”，共两包。"},
    });
}

// Text that mixes scripts often spaces its digits; the measure word still counts them.
TEST(ChineseCounted, ASpaceBeforeTheMeasureWordChangesNothing) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"需要 2 个参数。", "需要 两个参数。"},
        {"第 2 个参数", "第二个参数"},
        {"见第 3 章", "见第三章"},
        {"最多 2 项", "最多 两项"},
        {"共 12 次", "共 十二次"},
        {"今天 2 月", "今天 二月"},
    });
}

// A word that begins with a measure word but counts nothing keeps 二: a grade, a power, a
// search that halves.
TEST(ChineseCounted, WordsThatBeginWithAMeasureWordKeepTwo) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"他上2年级了。", "他上二年级了。"},
        {"x的2次方", "x的二次方"},
        {"用2分查找。", "用二分查找。"},
        {"一个2元组", "一个二元组"},
        {"读了2年", "读了两年"},
        {"做了2次", "做了两次"},
    });
}

TEST(ChineseCounted, UnitsInLatinLettersAreReadInHanzi) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"5kg", "五公斤"},
        {"2 km", "两公里"},
        {"2.5km", "二点五公里"},
        {"120km/h", "一百二十公里每小时"},
        {"2℃", "二摄氏度"},
        {"-3°C", "负三摄氏度"},
        {"5kgs", "五kgs"},
        {"50%", "百分之五十"},
        {"12.5％", "百分之十二点五"},
        {"-3%", "负百分之三"},
        {"100%", "百分之百"},
    });
}

#endif

// Dates in the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseDates, YearsDigitByDigitMonthsAndDaysAsNumbers) {
    // Four digits before 年 are read one by one, while the single digit of 2年 is a count and takes
    // 两. In 12/25/2024 and 25/12/2024 the 25 can only be the day, so both orders give the same
    // date. A day written 号 is read 日 after its month.
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"2024年3月4日", "二零二四年三月四日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年12月", "二零二四年十二月"},
        {"2024年", "二零二四年"},
        {"2024/3/4", "二零二四年三月四日"},
        {"2024-03-04", "二零二四年三月四日"},
        {"3月4日", "三月四日"},
        {"1990年代", "一九九零年代"},
        {"2年", "两年"},
        {"2023-2024年", "二零二三年到二零二四年"},
        {"1990年-2000年", "一九九零年到二零零零年"},
        {"3月-5月", "三月到五月"},
        {"3月5号", "三月五日"},
        {"12/25/2024", "二零二四年十二月二十五日"},
        {"25/12/2024", "二零二四年十二月二十五日"},
        {"2024.03.04", "二零二四年三月四日"},
        {"发布于 2024 年 3 月 4 日。", "发布于 二零二四年三月四日。"},
        {"自 2024 年起", "自 二零二四年起"},
    });
}

#endif

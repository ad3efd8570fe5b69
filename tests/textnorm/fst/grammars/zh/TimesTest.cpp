// Clock times in the Chinese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseTimes, HoursWithDianMinutesWithFen) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"10:30", "十点三十分"},
        {"8:05", "八点零五分"},
        {"12:00", "十二点"},
        {"2:15", "两点十五分"},
        {"22:45", "二十二点四十五分"},
        {"0:30", "零点三十分"},
        {"08:05:09", "八点零五分九秒"},
        {"8:00:30", "八点零分三十秒"},
        {"下午3:30开会", "下午三点三十分开会"},
        {"24:00", "二十四点"},
        {"25:00", "二十五:零零"},
    });
}

#endif

// Dates in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseDates, ReadYearsMonthsAndDaysWithTheirCounters) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"2024年3月4日", "にせんにじゅうよねんさんがつよっか"},
        {"2024/3/4", "にせんにじゅうよねんさんがつよっか"},
        {"2024-03-04", "にせんにじゅうよねんさんがつよっか"},
        {"4月1日", "しがつついたち"},
        {"7月20日", "しちがつはつか"},
        {"9月14日", "くがつじゅうよっか"},
        {"2024年12月", "にせんにじゅうよねんじゅうにがつ"},
        {"令和6年5月5日(日)", "令和ろくねんごがついつか(日)"},
    });
}

#endif

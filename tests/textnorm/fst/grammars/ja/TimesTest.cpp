// Clock times in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseTimes, ReadHoursMinutesAndSecondsWithTheirCounters) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"10:30", "じゅうじさんじゅっぷん"},
        {"9:05", "くじごふん"},
        {"4:01", "よじいっぷん"},
        {"10:00", "じゅうじ"},
        {"0:00", "れいじ"},
        {"23:59:30", "にじゅうさんじごじゅうきゅうふんさんじゅうびょう"},
        {"9:30 PM", "ごごくじさんじゅっぷん"},
        {"7:00am", "ごぜんしちじ"},
        {"10時30分", "じゅうじさんじゅっぷん"},
    });
}

#endif

// Dates in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiDates, ReadDaysAsCardinalsMonthsByNameAndYearsInHundreds) {
    // The same digits read differently by the word after them: 1999 before में is a year, उन्नीस
    // सौ निन्यानबे, but before लोग a count, एक हज़ार नौ सौ निन्यानबे. The years 2020 and 2024 take
    // दो हज़ार and not hundreds, so both forms need a row.
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"15/08/1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
        {"१५.०८.१९४७", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
        {"2024-03-04", "चार मार्च दो हज़ार चौबीस"},
        {"26 जनवरी 1950 को", "छब्बीस जनवरी उन्नीस सौ पचास को"},
        {"August 15, 1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
        {"मार्च 2020", "मार्च दो हज़ार बीस"},
        {"सन् 1857 में", "सन् अठारह सौ सत्तावन में"},
        {"1999 में", "उन्नीस सौ निन्यानबे में"},
        {"1999 लोग", "एक हज़ार नौ सौ निन्यानबे लोग"},
    });
}

#endif

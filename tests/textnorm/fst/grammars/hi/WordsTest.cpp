// Words in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiWords, ReadAsWrittenAndLetterDigitWordsRunByRun) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"COVID-19 और 4G", "COVID उन्नीस और चार G"},
        {"  हाँ  ", "हाँ"},
        {"", ""},
    });
}

#endif

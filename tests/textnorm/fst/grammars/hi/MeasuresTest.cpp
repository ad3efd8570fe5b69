// Measures in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiMeasures, ReadTheNumberAndTheUnitsWord) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"5 kg", "पाँच किलोग्राम"},
        {"50%", "पचास प्रतिशत"},
        {"-5°C", "माइनस पाँच डिग्री सेल्सियस"},
        {"2.5km", "दो दशमलव पाँच किलोमीटर"},
        {"5 kgs", "पाँच kgs"},
    });
}

#endif

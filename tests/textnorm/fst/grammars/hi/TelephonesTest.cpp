// Telephone numbers in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiTelephones, AreReadDigitByDigit) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"9876543210", "नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
        {"+91 98765 43210", "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
        {"011-23456789", "शून्य एक एक दो तीन चार पाँच छह सात आठ नौ"},
        {"1800-123-4567", "एक आठ शून्य शून्य एक दो तीन चार पाँच छह सात"},
    });
}

#endif

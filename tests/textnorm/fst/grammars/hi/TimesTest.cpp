// Clock times in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiTimes, UseTheQuarterWordsOnTheClockFaceAndBajkarOtherwise) {
    // A quarter to names the coming hour, so 10:45 is पौने ग्यारह and 12:45 wraps round to पौने
    // एक. Half past one and two have their own words, डेढ़ and ढाई. 14:30 is past twelve and takes
    // बजकर, and hour 0 reads as बारह.
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"10:30 बजे", "साढ़े दस बजे"},
        {"10:15", "सवा दस बजे"},
        {"10:45", "पौने ग्यारह बजे"},
        {"12:45", "पौने एक बजे"},
        {"1:30", "डेढ़ बजे"},
        {"2:30", "ढाई बजे"},
        {"7:00", "सात बजे"},
        {"10:05", "दस बजकर पाँच मिनट"},
        {"14:30", "चौदह बजकर तीस मिनट"},
        {"0:10", "बारह बजकर दस मिनट"},
        {"10:20:05", "दस बजकर बीस मिनट पाँच सेकंड"},
        {"9:00 am", "सुबह नौ बजे"},
        {"7:30 PM", "रात साढ़े सात बजे"},
        {"10.30 बजे", "साढ़े दस बजे"},
    });
}

#endif

// Cardinals, ordinals, decimals, fractions and ranges of the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiCardinals, GroupTheIndianWayInEitherScript) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {

        {"0", "शून्य"},
        {"15", "पंद्रह"},
        {"79", "उनासी"},
        {"101", "एक सौ एक"},
        {"1,000", "एक हज़ार"},
        {"1,00,000", "एक लाख"},
        {"100,000", "एक लाख"},
        {"10,50,000", "दस लाख पचास हज़ार"},
        {"12,34,56,789", "बारह करोड़ चौंतीस लाख छप्पन हज़ार सात सौ नवासी"},
        {"1000000001", "एक अरब एक"},
        {"123456789012345", "एक हज़ार दो सौ चौंतीस खरब छप्पन अरब अठहत्तर करोड़ नब्बे लाख बारह हज़ार तीन सौ पैंतालीस"},
        {"१२३", "एक सौ तेईस"},
        {"-45", "माइनस पैंतालीस"},
        {"007", "शून्य शून्य सात"},
        {"12345678901234567890", "एक दो तीन चार पाँच छह सात आठ नौ शून्य एक दो तीन चार पाँच छह सात आठ नौ शून्य"},
        {"I have 23 apples", "I have तेईस apples"},
        {"मेरे पास १२३ रुपये हैं।", "मेरे पास एक सौ तेईस रुपये हैं।"},
    });
}

TEST(HindiCardinals, OrdinalsTakeTheFormTheirEndingAsksFor) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"1ला", "पहला"},
        {"2री कक्षा", "दूसरी कक्षा"},
        {"4थे दिन", "चौथे दिन"},
        {"6ठा", "छठा"},
        {"21वीं सदी", "इक्कीसवीं सदी"},
        {"100वाँ", "एक सौवाँ"},
    });
}

TEST(HindiCardinals, DecimalsFractionsAndRanges) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"3.14", "तीन दशमलव एक चार"},
        {"0.05", "शून्य दशमलव शून्य पाँच"},
        {"-2.5", "माइनस दो दशमलव पाँच"},
        {"1/2", "आधा"},
        {"3/4", "तीन चौथाई"},
        {"2/3", "दो तिहाई"},
        {"5/7", "पाँच बटा सात"},
        // A denominator too long to name is read digit by digit.
        {"x 1/12345678901234567 y", "x एक बटा एक दो तीन चार पाँच छह सात आठ नौ शून्य एक दो तीन चार पाँच छह सात y"},
        {"1 1/2", "डेढ़"},
        {"2½", "ढाई"},
        {"3 1/2", "साढ़े तीन"},
        {"3 1/4", "सवा तीन"},
        {"9 3/4", "पौने दस"},
        {"2 2/5", "दो पूर्णांक दो बटा पाँच"},
        {"10-20 लोग", "दस से बीस लोग"},
        // A long number and a short one are a name and its part, a year and a short one a range.
        {"पश्चिमी यूरोप (ISO-8859-15/EURO) या (ISO 8859-1).",
         "पश्चिमी यूरोप (ISO आठ हज़ार आठ सौ उनसठ पंद्रह/EURO) या (ISO आठ हज़ार आठ सौ उनसठ एक)."},
        {"वर्ष 1990-95 में", "वर्ष एक हज़ार नौ सौ नब्बे से पंचानबे में"},
        {"ODF 1.2 (OpenOffice.org 3.x) जरूरत है.", "ODF एक दशमलव दो (OpenOffice.org तीन दशमलव x) जरूरत है."},
        {"#1 को जरूर सेट करें, फिर (#12).", "नंबर एक को जरूर सेट करें, फिर (नंबर बारह)."},
    });
}

#endif

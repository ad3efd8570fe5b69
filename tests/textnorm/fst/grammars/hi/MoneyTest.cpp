// Money in the Hindi grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiMoney, ReadsTheAmountBeforeItsCurrency) {
    // Two decimals are paise, so ₹12.50 gives पचास पैसे, while the single one in ₹1.5 stays a
    // decimal, दशमलव पाँच. A zero part is dropped on either side, as in ₹0.50 and ₹7.00, and one
    // takes the singular, रुपया or पैसा.
    grammartest::expectReadings(textnorm::fst::hi::normalize, {

        {"कीमत ₹450 है", "कीमत चार सौ पचास रुपये है"},
        {"₹1", "एक रुपया"},
        {"₹12.50", "बारह रुपये पचास पैसे"},
        {"₹12.01", "बारह रुपये एक पैसा"},
        {"₹0.50", "पचास पैसे"},
        {"₹7.00", "सात रुपये"},
        {"Rs. 1,500/-", "एक हज़ार पाँच सौ रुपये"},
        {"रु. 20", "बीस रुपये"},
        {"₹5 लाख", "पाँच लाख रुपये"},
        {"₹2.5 करोड़", "दो दशमलव पाँच करोड़ रुपये"},
        {"₹1.5", "एक दशमलव पाँच रुपये"},
        {"$1.25", "एक डॉलर पच्चीस सेंट"},
        {"£3", "तीन पाउंड"},
        {"(₹450)", "(चार सौ पचास रुपये)"},
    });
}

#endif

/*
 * Checks amounts of money, with the symbol before or after the number, with cents, scale words,
 * signs and ranges.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// Two decimals are cents, so $1.50 is "one dollar fifty cents", while $1.5 is a plain decimal. A
// part that is zero is left out: $0.99 names no dollars and $5.00 no cents.
TEST(EnglishMoney, AmountsAfterTheirCurrencyAgreeInNumber) {
    expectReadings({
        {"$5", "five dollars"},
        {"$1", "one dollar"},
        {"$1,000", "one thousand dollars"},
        {"$1.50", "one dollar fifty cents"},
        {"$1.01", "one dollar one cent"},
        {"$2.05", "two dollars five cents"},
        {"$0.99", "ninety nine cents"},
        {"$5.00", "five dollars"},
        {"$1.5", "one point five dollars"},
        {"€10 and €1.50", "ten euros and one euro fifty cents"},
        {"₹1,00,000", "one hundred thousand rupees"},
        {"£1 and £2.50", "one pound and two pounds fifty pence"},
        {"¥100", "one hundred yen"},
    });
}

// A scale word or letter comes before the currency, so $5M gives "five million dollars".
TEST(EnglishMoney, LargeAmountsAndAmountsBeforeTheirSymbol) {
    expectReadings({
        {"$1.5 million", "one point five million dollars"},
        {"$2 billion", "two billion dollars"},
        {"$5M and $3bn", "five million dollars and three billion dollars"},
        {"50¢ and 1¢", "fifty cents and one cent"},
        {"100 €", "one hundred euros"},
        {"It cost $1.50.", "It cost one dollar fifty cents."},
    });
}
// A range names its currency once, at the end, whether one or both amounts carry the symbol.
TEST(EnglishMoney, AMinusSignBeforeTheCurrencyIsSaid) {
    expectReadings({
        {"A loss of -$5 (\"-€1.50\"), year-on-year.", "A loss of minus five dollars (\"minus one euro fifty cents\"), year-on-year."},
        {"It costs $5-10 (\"$5–$10\"), well-priced.", "It costs five to ten dollars (\"five to ten dollars\"), well-priced."},
    });
}
#endif

#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

TEST(EnglishCardinals, WholeNumbersWithAndWithoutGroupingAndSign) {
    expectReadings({
        {"I have 23 apples.", "I have twenty three apples."},
        {"0", "zero"},
        {"There are 1,234,567 stars.", "There are one million two hundred thirty four thousand five hundred sixty seven stars."},
        {"1234567", "one million two hundred thirty four thousand five hundred sixty seven"},
        {"It fell to -40 overnight.", "It fell to minus forty overnight."},
        {"1,000,000,000,000,000", "one quadrillion"},
        {"1000000000000001", "one quadrillion one"},
        {"2,000,000,017", "two billion seventeen"},
        // Leading zeros and numbers past the quintillions are read digit by digit.
        {"007", "zero zero seven"},
        {"1000000000000000000000", "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero"},
        // So are grouped numbers as long, all of them, and ordinals that long are no ordinals.
        {"1,000,000,000,000,000,000,000 a", "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero a"},
        {"the 1234567890123456789012th", "the one two three four five six seven eight nine zero one two three four five six seven eight nine zero one two t h"},
        // Indian grouping, and a plus sign.
        {"1,00,000 and 12,34,567", "one hundred thousand and one million two hundred thirty four thousand five hundred sixty seven"},
        {"+5 or +5%", "plus five or plus five percent"},
        // A comma that does not group thousands separates numbers.
        {"1,23", "one,twenty three"},
    });
}

TEST(EnglishCardinals, OrdinalsTakeTheSuffixTheirLastDigitsCallFor) {
    expectReadings({
        {"She came 1st, he came 22nd, they came 103rd.", "She came first, he came twenty second, they came one hundred third."},
        {"the 11th, 12th and 13th", "the eleventh, twelfth and thirteenth"},
        {"the 1,000th visitor", "the one thousandth visitor"},
        {"112th", "one hundred twelfth"},
        {"40TH", "fortieth"},
        {"21th", "twenty one t h"},  // a suffix that does not fit is no ordinal
        {"the 2nd-3rd grade", "the second to third grade"},
    });
}

TEST(EnglishCardinals, DecimalsFractionsRangesAndDottedNumbers) {
    expectReadings({
        {"Pi is 3.14.", "Pi is three point one four."},
        {".5 and 0.05", "point five and zero point zero five"},
        {"-2.5", "minus two point five"},
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"2/3 of 5/8", "two thirds of five eighths"},
        {"1/100", "one one hundredth"},
        // Over a denominator no ordinal names, the slash is said.
        {"x 1/1234567890123456789012 y", "x one over one two three four five six seven eight nine zero one two three four five six seven eight nine zero one two y"},
        {"3 1/4", "three and one quarter"},
        {"½ and 3½", "one half and three and one half"},
        {"pages 5-10 and 5–10", "pages five to ten and five to ten"},
        {"1990-1995", "nineteen ninety to nineteen ninety five"},
        {"version 1.2.3", "version one point two point three"},
        {"It is 5.", "It is five."},
    });
}
TEST(EnglishCardinals, ChainsRatiosRatingsAndRoundTheClock) {
    expectReadings({
        {"ISBN 978-3-16-148410-0 is valid.", "ISBN nine seven eight three one six one four eight four one zero zero is valid."},
        {"A 4-3-3 formation.", "A four three three formation."},
        {"Her \"figure\" was 90-60-90, well-kept.", "Her \"figure\" was ninety sixty ninety, well-kept."},
        {"They won 3:2 (a 10:1 long-shot).", "They won three to two (a ten to one long-shot)."},
        {"Rated 4.5/5 stars.", "Rated four point five out of five stars."},
        {"We are open 24/7.", "We are open twenty four seven."},
        {"The range is -20..20.", "The range is minus twenty to twenty."},
        // A standard and its part or year, a number and more, an ordinal denominator.
        {"ISO 8859-1 (\"Latin-1\"), ISO/IEC 9899:1999.", "ISO eight eight five nine one (\"Latin one\"), ISO/IEC nine thousand eight hundred ninety nine colon nineteen ninety nine."},
        {"Linux 2.2+ and 18+ only.", "Linux two point two plus and eighteen plus only."},
        {"(more than 1/8th)", "(more than one eighth)"},
        {"Use 1.5-2 cups, not 2-2.5.", "Use one point five to two cups, not two to two point five."},
        // A version after a word that names software, and a standard with its year.
        {"Since Linux 4.14 (\"glibc 2.3.4\"), version 2.05, but 4.14 cups.",
         "Since Linux four point fourteen (\"glibc two point three point four\"), version two point zero five, but four point one four cups."},
        {"As in POSIX.1-2008 and ISO-8859-1.", "As in POSIX dot one two thousand eight and ISO eight eight five nine one."},
        {"(ISO/IEC 9945-1:1996, ECMA-118:1986, X3.159-1989)",
         "(ISO/IEC nine nine four five one colon nineteen ninety six, ECMA one hundred eighteen colon nineteen eighty six, X three point one five nine nineteen eighty nine)"},
        // Pages and years stay ranges; a date stays a date.
        {"pages 5-10, on 2024-03-04", "pages five to ten, on March fourth twenty twenty four"},
    });
}

#endif

/*
 * Checks numbers with units: which unit word is chosen, whether it is singular or plural, and when
 * a letter counts as a unit at all.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// The unit is singular after 1 and plural in the decimal 2.5km. In "5-10 kg" it is said once,
// after the range; in "50%-60%" it is said twice because both numbers carry it.
TEST(EnglishMeasures, NumbersWithUnitsInTheNumberTheyCallFor) {
    expectReadings({
        {"5 kg", "five kilograms"},
        {"1 kg", "one kilogram"},
        {"2.5km", "two point five kilometers"},
        {"50%", "fifty percent"},
        {"30°C and -5 °F", "thirty degrees Celsius and minus five degrees Fahrenheit"},
        {"1°", "one degree"},
        {"60 mph and 5 km/h", "sixty miles per hour and five kilometers per hour"},
        {"16 GB and 512 MB", "sixteen gigabytes and five hundred twelve megabytes"},
        {"1 kHz and 100 MHz", "one kilohertz and one hundred megahertz"},
        {"6 ft", "six feet"},
        {"5-10 kg", "five to ten kilograms"},
        {"50%-60% more", "fifty percent to sixty percent more"},
        {"(2 kg)", "(two kilograms)"},
    });
}

// A space decides for "s" and "t", which stay letters when apart from the number, but not for "m".
TEST(EnglishMeasures, ALetterThatIsAlsoAWordStaysAWordApartFromItsNumber) {
    expectReadings({
        {"5s", "five seconds"},
        {"5 s", "five s"},
        {"I have 5 t", "I have five t"},
        {"5 m", "five meters"},
    });
}
#endif

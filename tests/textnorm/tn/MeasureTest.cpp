/*
 * Pins how quantities with units are spoken, and checks the unit table behind them. The big table
 * goes through measure::parse form by form: number and unit, scale word, dimensions, a decimal
 * joined to a word, and quantities per unit. It ends with text the parser must leave alone, often
 * because another reading fits it better. The last test guards the table returned by UNITS().
 */
#include "textnorm/tn/Measure.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tn = textnorm::tn;

TEST(WrittenMeasure, ReadsQuantitiesWithUnits) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // The units "m", "t" and "C" need a space before them, so "5 m" is read and "5m" is not, while
    // "5km" and "5%" may be joined. "1990 s" is refused because it can be a decade, but "2001 s"
    // cannot be one and is read. An amount of 2×10^21 has no number words and is declined, yet
    // "2000 billion km" is fine because the scale word is spoken separately. Dimensions allow no
    // spaces around the "x", and a per-unit form allows a single slash.
    const Case cases[] = {
        {"5 km", "five kilometers"},
        {"5km", "five kilometers"},
        {"1 kg", "one kilogram"},
        {"0 km", "zero kilometers"},
        {"105 km", "one hundred and five kilometers"},
        {"1,000 km", "one thousand kilometers"},
        {"1.5 km", "one point five kilometers"},
        {"1.0 km", "one point zero kilometers"},  // a decimal always takes the plural
        {".5 km", "zero point five kilometers"},
        {"-1.5 km", "minus one point five kilometers"},
        {"- 5 km", "minus five kilometers"},
        {"-1 \u00B0C", "minus one degree Celsius"},
        {"-5 \u00B0C", "minus five degrees Celsius"},
        {"30\u00B0C", "thirty degrees Celsius"},
        {"1,000.5 km", "one thousand point five kilometers"},
        {"5 m", "five meters"},
        {"5 t", "five tons"},
        {"30 C", "thirty degrees Celsius"},
        {"2 L", "two liters"},
        {"5 sq m", "five square meters"},         // the longer unit first: "m" fails on «5 sq»
        {"3 sq ft", "three square feet"},
        {"60 km/h", "sixty kilometers per hour"},
        {"5 m/s", "five meters per second"},
        {"2 m\u00B3", "two cubic meters"},
        {"2 km\u00B3", "two cubic kilometers"},
        {"3 psi", "three p s i"},
        {"7 Hz", "seven hertz"},
        {"7 kHz", "seven kilohertz"},
        {"20 GB", "twenty gigabytes"},
        {"5 %", "five percent"},
        {"5%", "five percent"},
        {"1 atm", "one atmosphere"},
        {"2001 s", "two thousand one seconds"},
        {"1990 sec", "one thousand nine hundred and ninety seconds"},  // only "s" has the decade guard
        {"199 s", "one hundred and ninety nine seconds"},
        // Scale words before the unit.
        {"5 million km", "five million kilometers"},
        {"1 thousand mg", "one thousand milligrams"},
        {"1,000 Billion m", "one thousand billion meters"},
        {"1.5 million km", none},                 // whole numbers only, and the plain reading has a space
        // Dimensions.
        {"10x20 ft2", "ten by twenty square feet"},
        {"3x4 m\u00B2", "three by four square meters"},
        {"3X4 km3", "three by four cubic kilometers"},
        {"10 x 20 m2", none},
        {"x20 m2", none},
        {"10x m2", none},
        {"10x20 ft2 ", "ten by twenty square feet"},
        // A decimal glued to a word.
        {"1.5-inch", "one point five inch"},
        {"2.5x", "two point five x"},
        {"2.5X", "two point five x"},
        {"1,000.25-Mile", "one thousand point two five Mile"},
        {"5-inch", none},                         // whole numbers are not read that way
        {"3x", none},
        {"1.5-", none},
        {"1.5-in2", none},
        // Quantities per unit.
        {"5 mg/kg", "five milligrams per kilogram"},
        {"100/s", "one hundred per second"},
        {"1,000/h", "one thousand per hour"},
        {"5 km / h", "five kilometers per hour"},
        {"5/kg/kg", none},
        {"abc/kg", none},
        {"/kg", none},
        {"5 mg/kilo", none},
        // Not measures.
        {"5m", none},
        {"5t", none},
        {"30C", none},
        {"1990 s", none},
        {"1990s", none},
        {"5.5.5 km", none},
        {"5 - km", none},
        {"5. km", none},                          // nothing to read after the point
        {"--5 km", none},
        {"km", none},
        {"5", none},
        {"five km", none},
        {"9223372036854775808.5 km", none},
        {"2,000,000,000,000,000,000,000 km", none},  // beyond the number words
        {"2000000000000000000000x1 m2", none},
        {"2000000000000000000000.5-inch", none},
        {"2000000000000000000000/s", none},
        {"2000 billion km", "two thousand billion kilometers"},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::measure::parse(c.text), c.spoken) << c.text;
}

// Both forms of a unit must be filled in, since parse picks one of them by the amount.
TEST(WrittenMeasure, UnitTableHoldsEveryWrittenUnit) {
    const auto& units = tn::measure::UNITS();
    std::size_t count = 0;
    for (const auto& entry : units) {
        ++count;
        EXPECT_FALSE(entry.second.singular.empty()) << entry.first;
        EXPECT_FALSE(entry.second.plural.empty()) << entry.first;
    }
    // The count is exact, so adding or removing a unit means changing this number too.
    EXPECT_EQ(count, 56U);
    EXPECT_EQ(units.find("C")->plural, "degrees Celsius");
    // Keys are case-sensitive: a capital "C" is degrees Celsius, and the small letter is no unit.
    EXPECT_FALSE(units.contains("c"));
    // Comparing addresses shows that repeated calls return the same table, not a fresh copy.
    EXPECT_EQ(&units, &tn::measure::UNITS());
}

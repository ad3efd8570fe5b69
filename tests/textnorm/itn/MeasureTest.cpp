/*
 * Checks that a spoken quantity is split into a number and a unit, and that the unit is written as
 * its symbol. Units are matched by the words that end the span, so the order of the unit table
 * matters and is tested along with the readings. The number in front may be a cardinal, a decimal
 * or a signed number.
 */
#include "textnorm/itn/Measure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace measure = textnorm::itn::measure;

TEST(Measure, WritesQuantitiesWithUnitSymbols) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    // A whole number is written out, so "five million meters" gives 5000000, but after a point the
    // scale word stays, as in "1.5 million m". "square" and "cubic" go before the unit when spoken
    // and may end up as an exponent after the symbol. If either the number or the unit is missing
    // or unknown, the result is empty.
    const Case cases[] = {
        {"five kilometers", "5 km"},
        {"Five Kilometers", "5 km"},
        {"one kilometer", "1 km"},
        {"fifty percent", "50 %"},
        {"minus ten degrees celsius", "-10 \u00B0C"},
        {"one point five liters", "1.5 l"},
        {"point five meters", ".5 m"},
        {"one point five million meters", "1.5 million m"},
        {"five million meters", "5000000 m"},
        {"sixty miles per hour", "60 mph"},
        {"minus five miles per hour", "-5 mph"},
        {"ten meters per second", "10 m/s"},
        {"five kilometers per hour", "5 km/h"},
        {"five gigabits per second", "5 gbps"},
        {"two hours", "2 h"},
        {"three kilo watt hours", "3 kWh"},  // the longest form ending the span
        {"two mega watt hours", "2 MWh"},
        {"four megawatts", "4 mW"},
        {"nine megahertz", "9 mhz"},
        {"three micrometers", "3 \u03BCm"},
        {"three square feet", "3 sq ft"},
        {"five square miles", "5 sq mi"},
        {"five square kilometers", "5 km\u00B2"},
        {"two cubic meters", "2 m\u00B3"},
        {"two cubic litres", "2 l\u00B3"},
        {"five per square kilometer", "5 /km\u00B2"},
        {"five per cubic meter", "5 /m\u00B3"},
        {"two kilograms force per square centimeter", "2 kgf/cm\u00B2"},
        {"ten c c", "10 cc"},
        {"five square parsecs", none},
        {"five seconds", none},  // seconds and minutes are units only after "per"
        {"ten minutes", none},
        {"five meters per second", "5 m/s"},
        {"five meters per fortnight", none},
        {"five dollars per hour", none},
        {"meters", none},
        {"five", none},
        {"fivemeters", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(measure::parse(c.text), c.written) << c.text;
}

TEST(Measure, UnitLookupAndTable) {
    EXPECT_EQ(measure::get_unit_symbol("kilo watt hour"), "kWh");  // the trailing "s" dropped
    // Spaces around the form are ignored. The lookup knows "seconds" even though the parser
    // refuses "five seconds", so that refusal is not made by the table.
    EXPECT_EQ(measure::get_unit_symbol(" seconds "), "s");
    EXPECT_EQ(measure::get_unit_symbol("deci meter"), "dm");
    EXPECT_EQ(measure::get_unit_symbol("feets"), std::nullopt);
    EXPECT_EQ(measure::get_unit_symbol(""), std::nullopt);
    const auto units = measure::get_unit_mappings();
    // Adding or removing a form means changing this count. ASSERT also keeps front() and back()
    // from being called on an empty table.
    ASSERT_EQ(units.size(), 90U);
    EXPECT_EQ(units.front(), (std::pair<std::string, std::string>{"kilo watt hours", "kWh"}));
    EXPECT_EQ(units.back(), (std::pair<std::string, std::string>{"percent", "%"}));
    // No form can be hidden by an earlier one that it ends with.
    for (std::size_t i = 0; i < units.size(); ++i) {
        // With "watt hours" ahead of "kilo watt hours", the shorter form would match "three kilo
        // watt hours" first and leave "three kilo" as the number.
        for (std::size_t j = i + 1; j < units.size(); ++j) {
            // The space in front limits this to whole words: "meters" does not hide "kilometers".
            EXPECT_FALSE(units[j].first.ends_with(" " + units[i].first)) << units[j].first << " after " << units[i].first;
        }
    }
    EXPECT_EQ(measure::parse_number_and_unit("minus two feet")->number, "-2");
    EXPECT_EQ(measure::parse_number_and_unit("minus two feet")->symbol, "ft");
    // A sign word without a number is no quantity.
    EXPECT_EQ(measure::parse_number_and_unit("minus feet"), std::nullopt);
}

// The quick test of the last word leaves a word beyond ASCII to the full reading: the Kelvin
// sign lowercases to a "k".
TEST(Measure, ALastWordBeyondAsciiIsStillRead) {
    // The letter takes three bytes in UTF-8, so a test on ASCII letters alone would miss this
    // unit; the symbol written is a plain "K".
    EXPECT_EQ(measure::parse("five \u212Aelvin"), "5 K");
    EXPECT_EQ(measure::parse("Five KILOMETERS"), "5 km");
    EXPECT_EQ(measure::parse("five apples"), std::nullopt);
}

/*
 * Pins the reading of simple fractions and mixed numbers, first through fraction::parse and then
 * through parse_simple, whose flag tells whether a whole part comes before the fraction.
 */
#include "textnorm/tn/Fraction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

// The numerator is read as a number and the denominator as an ordinal, plural when the numerator
// is above one: 5/8 gives "five eighths" and 1/8 "one eighth". Denominators 2 and 4 use "half" and
// "quarter", and 1 is read as "over one".
TEST(WrittenFraction, ReadsSimpleFractionsAndMixedNumbers) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // Spaces around the slash are allowed, so "1 1 / 2" is still a whole part and a fraction, but
    // a further word or a second slash makes the parser decline. An ordinal ending after the
    // denominator is dropped before reading.
    const Case cases[] = {
        {"1/2", "one half"},                  // never «a half» alone
        {"3/4", "three quarters"},
        {"2/3", "two thirds"},
        {"1/3", "one third"},
        {"1/4", "one quarter"},
        {"5/8", "five eighths"},
        {"1/8", "one eighth"},
        {"1/100", "one one hundredth"},
        {"3/1", "three over one"},
        {"1/0", "one zeroth"},
        {"2/0", "two zeroths"},
        {"-1/2", "minus one halves"},
        {"1/-2", "one minus second"},
        {"+1/2", "one half"},
        {"1/4th", "one quarter"},
        {"3/16TH", "three sixteenths"},
        {"3 / 4", "three quarters"},
        {"3/ 4", "three quarters"},
        {"1 1/2", "one and a half"},
        {"2 1/2", "two and a half"},
        {"2 3/4", "two and three quarters"},
        {"3 1/3", "three and one third"},
        {"1 1 / 2", "one and a half"},
        {"-1 1/2", "minus one and a half"},
        {"x/2", none},
        {"1/x", none},
        {"1/", none},
        {"/2", none},
        {"1/2nd", "one half"},
        {"1/th", none},                       // a suffix alone is no denominator
        {"1/4xx", none},
        {"1 1/2 3", none},
        {"1 x/2", none},
        {"a 1/2", none},
        {"1/2/3", none},
        {"12", none},
        {"1/99999999999999999999", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::fraction::parse(c.text), c.spoken) << c.text;
}

// The flag changes only the wording of 1/2: 3/2 stays "three halves" with it set. The "a half"
// form is the one heard in "one and a half".
TEST(WrittenFraction, AHalfOnlyAfterAWholePart) {
    EXPECT_EQ(tn::fraction::parse_simple("1/2", true), "a half");
    EXPECT_EQ(tn::fraction::parse_simple("1/2", false), "one half");
    EXPECT_EQ(tn::fraction::parse_simple("3/2", true), "three halves");
    EXPECT_EQ(tn::fraction::parse_simple(" 1 / 2 ", true), "a half");
    EXPECT_EQ(tn::fraction::parse_simple("1 2", true), std::nullopt);
}

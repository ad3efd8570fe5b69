#include "textnorm/itn/Decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/Utf8.hpp"

namespace decimal = textnorm::itn::decimal;

TEST(Decimal, ReadsPointsAndScaleWords) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"one point five", "1.5"},
        {"zero point two five", "0.25"},
        {"point o five", ".05"},
        {"three point one four one five nine", "3.14159"},
        {"negative one point five", "-1.5"},
        {"minus point five", "-.5"},
        {"  One Point FIVE ", "1.5"},
        {"one point twenty five", "1.205"},  // each word alone adds all its digits
        {"one point", none},                 // no fractional digits
        {"one point banana", none},
        {"banana point five", none},
        {"one two", none},  // no "point"
        {"point", none},    // too short for a scale word, and no digits
        {"", none},
        {"two point five million", "2.5 million"},
        {"one point five million", "1.5 million"},
        {"five billion", "5 billion"},
        {"three trillion", "3 trillion"},
        // Whole thousands are the cardinal's (23000); an amount before a scale is 1 to 999,
        // said as a number.
        {"twenty three thousand", none},
        {"two point five thousand", "2.5 thousand"},
        {"nine hundred ninety nine million", "999 million"},
        {"one thousand two million", none},
        {"five million five million", none},
        {"zero two zero seven million", none},
        {"minus two point five billion", "-2.5 billion"},
        {"five Million", "5 Million"},  // the scale word keeps its letter case
        {"FIVE BILLION", "5 BILLION"},
        {"million", none},
        {"minus five million", none},  // only the point reading takes a sign
        {"banana million", none},
        {"point five million", ".5 million"},
        {"minus point five million", "-.5 million"},
        // A failed scale reading falls back to the point reading of the whole span.
        {"one point million", "1.1000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal::parse(c.text), c.written) << c.text;
}

TEST(Decimal, CopiesTheScaleWordAsTypedAcrossAnySpaces) {
    EXPECT_EQ(decimal::parse("five\u00A0Million"), "5 Million");  // a no-break space is White_Space
    EXPECT_EQ(decimal::parse("two point five\u3000BILLION"), "2.5 BILLION");
    // Letters whose lowercase form has another byte length never read as number or scale words.
    for (const char* text : {"\u0130 five million", "five M\u0130LL\u0130ON", "\u212Aeven point five", "one point \u0130"}) {
        EXPECT_EQ(decimal::parse(text), std::nullopt) << text;
    }
}

TEST(Decimal, ThePointReadingTakesOneSignWordAndOnePointOrAVersion) {
    EXPECT_EQ(decimal::parse_point_decimal("negative point o o one"), "-.001");
    EXPECT_EQ(decimal::parse_point_decimal("minus negative one point five"), std::nullopt);
    EXPECT_EQ(decimal::parse_point_decimal("a hundred point five"), "100.5");
    // Several points say a version: every part in digits, and every part said.
    EXPECT_EQ(decimal::parse_point_decimal("one point five point six"), "1.5.6");
    EXPECT_EQ(decimal::parse_point_decimal("seventeen point four point one"), "17.4.1");
    EXPECT_EQ(decimal::parse_point_decimal("two point oh point ten"), "2.0.10");
    EXPECT_EQ(decimal::parse_point_decimal("one point point two"), std::nullopt);
    EXPECT_EQ(decimal::parse_point_decimal("one point two point"), std::nullopt);
    EXPECT_EQ(decimal::parse_point_decimal("minus one point two point three"), std::nullopt);
    EXPECT_EQ(decimal::parse_point_decimal("one point two point banana"), std::nullopt);
}

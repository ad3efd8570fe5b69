/*
 * Checks that a float parser takes strtof number syntax but yields a value only when the whole
 * text is the number.
 */
#include "sonwright/shared/CLocaleFloat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sonwright::CLocaleFloat;

TEST(CLocaleFloat, ParsesStrtofSyntaxConsumedWhole) {
    // Hexadecimal 0x1.8p1 is 1.5 * 2 = 3.
    const std::pair<const char*, float> numbers[] = {{"1.5e0", 1.5F}, {"-0.25", -0.25F}, {"+3", 3.0F},
                                                     {"0x1.8p1", 3.0F}, {".5", 0.5F}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(CLocaleFloat::parse(text), value) << text;
    EXPECT_EQ(CLocaleFloat::parse("INF"), std::numeric_limits<float>::infinity());
    // Overflow yields infinity rather than no value.
    EXPECT_EQ(CLocaleFloat::parse("1e60"), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(*CLocaleFloat::parse("nan")));
}

TEST(CLocaleFloat, RejectsBlanksTrailingTextAndCommas) {
    // strtof itself would skip the leading blank in " 1", so that refusal is an added rule.
    for (const char* text : {"", " 1", "1 ", "1.5x", "1,5", "-", "e5"}) {
        EXPECT_EQ(CLocaleFloat::parse(text), std::nullopt) << '"' << text << '"';
    }
    // The explicit length keeps the NUL inside the view; text ending at the NUL would pass as "1".
    EXPECT_EQ(CLocaleFloat::parse(std::string_view("1\0", 2)), std::nullopt);
}

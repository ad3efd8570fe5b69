/*
 * Checks how telephone numbers are cut into groups and spoken with a comma between them. Splitting
 * and digit spelling are checked alone first, then whole numbers go through the parser and the
 * sentence normalizer. Numbers containing words in capitals follow their own reading.
 */
#include "textnorm/tn/Telephone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ParserTable.hpp"

namespace telephone = textnorm::tn::telephone;
using textnorm::test::ParserCase;

TEST(WrittenTelephone, GroupsAreCutAtMarksAndSkipOtherCharacters) {
    EXPECT_EQ(telephone::split_phone_groups("(555) 123-4567"), (std::vector<std::string>{"555", "123", "4567"}));
    EXPECT_EQ(telephone::split_phone_groups("+1..2"), (std::vector<std::string>{"1", "2"}));
    // An inner "+" is dropped without cutting, so the digits on both sides join into one group.
    // The row "1+555 1234" below depends on this.
    EXPECT_EQ(telephone::split_phone_groups("1+555"), (std::vector<std::string>{"1555"}));
    EXPECT_TRUE(telephone::split_phone_groups("()-. ").empty());
    EXPECT_EQ(telephone::spell_digit_group("555"), "five five five");
}

TEST(WrittenTelephone, ReadsNumbersGroupByGroup) {
    const std::optional<std::string> none;
    // 555-12-34 has seven digits and is read, while 12-34-56 has six and is refused. Beside
    // capital words, 800 is "eight hundred" rather than three digits, and a group too long for a
    // number refuses the whole text.
    const ParserCase cases[] = {
        // The range parser, asked first, leaves this shape to the telephone parser.
        {"555-1234", "five five five, one two three four"},
        {"555-12-34", "five five five, one two, three four"},
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"555.123.4567", "five five five, one two three, four five six seven"},
        {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
        {"+ 1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
        {"1+555 1234", "one five five five, one two three four"},
        {"1-800-CALL-NOW", "one, eight hundred, CALL NOW"},
        {"CALL-1-800", "CALL one, eight hundred"},
        {"12-34-56", none},
        {"+15551234567", none},
        {"5551234567", none, "five five five one two three four five six seven"},
        {"555-1234 x89", none},
        {"1-800-Call-Now", none},
        {"800-CALL", none},
        {"1--800-CALL", none},
        {"1-99999999999999999999-CALL", none},
        {"555\t1234", none},
    };
    textnorm::test::expectParserTable(telephone::parse, cases);
}

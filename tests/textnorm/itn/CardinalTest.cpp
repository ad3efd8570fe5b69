#include "textnorm/itn/Cardinal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace textnorm;
using namespace textnorm::itn::cardinal;

namespace {

std::string repeated(const std::string& word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i == 0 ? "" : " ") + word;
    return text;
}

std::optional<std::string> digits(std::optional<Int128> value) {
    if (!value) return std::nullopt;
    return toDecimal(*value);
}

}  // namespace

TEST(Cardinal, BothReadingsOfNumberWords) {
    struct Case { std::string text; std::optional<std::string> plain, aviation; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"", none, none},
        {"and", none, none},
        {"a", none, none},
        {"zero", "0", "0"},
        {"oh", none, none},                        // a lone "oh" is no number
        {"o o seven", "7", "7"},
        {"five six", "56", "56"},
        {"Five SIX", "56", "56"},
        {"five six seven eight nine ten", none, "5678910"},  // no one says 45 so
        {"twelve hundred thirty four", "1234", "1234"},
        {"twenty hundred", "2000", "2000"},
        {"one hundred and five", "105", "105"},
        {"a hundred", "100", "100"},
        {"thousand", "1000", "1000"},
        {"two lakh fifty thousand", "250000", "250000"},
        {"nineteen eighty four", none, "1984"},  // a year, read by the date parser
        {"five ten", none, "510"},
        {"nineteen hundred", "1900", "1900"},
        {"nineteen hundred and five", "1905", "1905"},
        {"nineteen hundred twelve hundred", none, none},
        {"one hundred", "100", "100"},
        {"ten hundred", "1000", "1000"},
        {"hundred hundred", none, none},
        {"five hundred thousand", "500000", "500000"},
        {"one million two hundred thousand", "1200000", "1200000"},
        {"three sextillion", "3000000000000000000000", "3000000000000000000000"},
        {"twenty banana", none, none},
        {"twenty twenty", none, "2020"},
        {"two fifty five", none, "255"},
        {"twelve thirty four", none, "1234"},
        {"twenty zero", none, "200"},
        {"one two three", "123", "123"},
        {"twenty five", "25", "25"},
        {"seventeen hundred", "1700", "1700"},
        {"twenty\u00A0five", "25", "25"},
        // One number only where English says one: a tens word takes at most one unit, the
        // scales fall from left to right, "and" stands after "hundred" or a scale word.
        {"ninety nine ninety nine", none, "9999"},
        {"forty four two", none, "442"},
        {"twenty and five", none, none},
        // Digit groups joined by "and" are two numbers, not one.
        {"five thirty and six thirty", none, none},
        {"one and two", none, none},
        {"a one", none, none},
        {"two hundred and", none, none},  // "a" and "and" stand in a number only around a scale word
        {"two and four", none, none},
        {"nine ninety nine a", none, none},
        {"a hundred and five", "105", "105"},
        {"one hundred zero", none, none},
        {"one thousand twelve hundred", none, none},
        {"one million two thousand thousand", none, none},
        {"one hundred and twenty five", "125", "125"},
        {"two thousand and five", "2005", "2005"},
        {"a million", "1000000", "1000000"},
        {"twelve hundred thousand", "1200000", "1200000"},
        {"ninety nine hundred", "9900", "9900"},
        {"one crore twenty lakh", "12000000", "12000000"},
        {"one hundred twenty three thousand four hundred fifty six", "123456", "123456"},
        {"zero five", "5", "5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digits(words_to_number(c.text)), c.plain) << c.text;
        EXPECT_EQ(digits(words_to_number_aviation(c.text)), c.aviation) << c.text;
    }
}

TEST(Cardinal, ReadingsStayInsideTheSigned128BitRange) {
    EXPECT_EQ(digits(words_to_number(repeated("nine", 38))), std::string(38, '9'));
    EXPECT_EQ(words_to_number(repeated("nine", 39)), std::nullopt);
    EXPECT_EQ(words_to_number_aviation(repeated("nine", 39)), std::nullopt);
    // Well-formed words stay far below the limit; the largest reading of each shape.
    EXPECT_EQ(digits(words_to_number("ninety nine hundred ninety nine sextillion")), "9999" + std::string(21, '0'));
    EXPECT_EQ(words_to_number(repeated("hundred", 20)), std::nullopt);
    EXPECT_EQ(words_to_number(repeated("hundred", 8) + " sextillion"), std::nullopt);
    EXPECT_EQ(words_to_number_aviation(repeated("twenty", 40)), std::nullopt);
}

TEST(Cardinal, LongRunsOfNumberWordsReadInLinearTime) {
    // A long input must neither exhaust the stack nor take quadratic time; the chain is no
    // number, and neither are its pieces joined.
    const std::string chain = repeated("nineteen hundred", 100000);
    EXPECT_EQ(words_to_number(chain + " five"), std::nullopt);
    EXPECT_EQ(words_to_number(chain + " banana"), std::nullopt);
    EXPECT_EQ(words_to_number("nineteen hundred twenty hundred five"), std::nullopt);
}

TEST(Cardinal, SingleDigitCharacters) {
    EXPECT_EQ(single_digit_char("o"), '0');
    EXPECT_EQ(single_digit_char("oh"), '0');
    EXPECT_EQ(single_digit_char("zero"), '0');
    EXPECT_EQ(single_digit_char("nine"), '9');
    EXPECT_EQ(single_digit_char("Nine"), std::nullopt);
    EXPECT_EQ(single_digit_char("ten"), std::nullopt);
}

TEST(Cardinal, ParserWritesDigitsWithSignsAndKeepsItsExceptions) {
    struct Case { std::string text; std::optional<std::string> plain; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"one thousand", "1000"},
        {"  one thousand\t", "1000"},
        {"minus five", "-5"},
        {"negative twenty", "-20"},
        {"Minus five", "-5"},
        {"minus zero", "-0"},
        // After a sign word the words are read as digit groups: no date reading is left.
        {"minus nineteen eighty four", "-1984"},
        {"negative twenty twenty", "-2020"},
        {"minus one hundred and five", "-105"},
        {"minus two thousand five", "-2005"},
        {"negative", none},
        {"minus", none},
        {"zero", "zero"},
        {" Zero ", "Zero"},
        {"Twelve", "Twelve"},
        {"TWELVE", "TWELVE"},
        {"twelve", "12"},
        {"Eleven", "11"},
        {"Twenty", "20"},
        {"Thirteen", "13"},
        {"Twelve apples", none},
        {"twenty banana", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.plain) << c.text;
    EXPECT_EQ(parse("twenty twenty"), std::nullopt);
    EXPECT_EQ(parse("minus five ten"), std::nullopt);
    EXPECT_EQ(parse_aviation("twenty twenty"), "2020");
    EXPECT_EQ(parse_aviation("minus two fifty five"), "-255");
}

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
        {"five six seven eight nine ten", "45", "5678910"},
        {"twelve hundred thirty four", "1234", "1234"},
        {"twenty hundred", "2000", "2000"},
        {"one hundred and five", "105", "105"},
        {"a hundred", "100", "100"},
        {"thousand", "1000", "1000"},
        {"two lakh fifty thousand", "250000", "250000"},
        {"nineteen eighty four", "103", "1984"},
        {"five ten", "15", "510"},
        {"nineteen hundred", "1900", "1900"},
        {"nineteen hundred and five", "1905", "1905"},
        {"nineteen hundred twelve hundred", "3100", "3100"},
        {"one hundred", "100", "100"},
        {"ten hundred", "1000", "1000"},
        {"hundred hundred", "10000", "10000"},
        {"five hundred thousand", "500000", "500000"},
        {"one million two hundred thousand", "1200000", "1200000"},
        {"three sextillion", "3000000000000000000000", "3000000000000000000000"},
        {"twenty banana", none, none},
        {"twenty twenty", "40", "2020"},
        {"two fifty five", "57", "255"},
        {"twelve thirty four", "46", "1234"},
        {"twenty zero", "20", "200"},
        {"one two three", "123", "123"},
        {"twenty five", "25", "25"},
        {"seventeen hundred", "1700", "1700"},
        {"twenty\u00A0five", "25", "25"},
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
    // 100^19 fits, 100^20 does not: multiplications and additions are checked.
    EXPECT_EQ(digits(words_to_number(repeated("hundred", 19))), "1" + std::string(38, '0'));
    EXPECT_EQ(words_to_number(repeated("hundred", 20)), std::nullopt);
    EXPECT_EQ(words_to_number(repeated("hundred", 200)), std::nullopt);
    EXPECT_EQ(digits(words_to_number(repeated("hundred", 8) + " sextillion")), "1" + std::string(37, '0'));
    EXPECT_EQ(words_to_number(repeated("hundred", 9) + " sextillion"), std::nullopt);
    EXPECT_EQ(words_to_number_aviation(repeated("twenty", 40)), std::nullopt);
}

TEST(Cardinal, LongChainsOfHundredsReadWithoutRecursion) {
    // Each «nineteen hundred» level reads the rest on its own; a long input must neither
    // exhaust the stack nor take quadratic time.
    const std::string chain = repeated("nineteen hundred", 100000);
    EXPECT_EQ(digits(words_to_number(chain + " five")), "190000005");
    EXPECT_EQ(words_to_number(chain + " banana"), std::nullopt);
    EXPECT_EQ(digits(words_to_number("nineteen hundred twenty hundred five")), "3905");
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
    EXPECT_EQ(parse("twenty twenty"), "40");
    EXPECT_EQ(parse_aviation("twenty twenty"), "2020");
    EXPECT_EQ(parse_aviation("minus two fifty five"), "-255");
}

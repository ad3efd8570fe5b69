/*
 * Pins what money::parse writes for an amount said in words, and which texts it turns down with
 * nullopt. Most of the coverage is one table that pairs a spoken text with its expected result, so
 * a new rule is usually one more row. The other tests go where a table is less clear: the edge of
 * the signed 64-bit range, letters whose byte length changes when lowercased, and the two number
 * helpers called directly.
 */
#include "textnorm/itn/Money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace money = textnorm::itn::money;

namespace {

// Each word keeps a trailing space, so a caller can append the currency directly: nines(2) +
// "dollars" is "nine nine dollars".
std::string nines(int count) {
    std::string words;
    for (int i = 0; i < count; ++i) words += "nine ";
    return words;
}

}  // namespace

// Rows that differ by one word mark the borders of a rule. Number must agree with the noun, so
// "one dollars" and "two cent" give nothing, while "one dollar fifty" is accepted. Cents are
// padded to two digits: "ten dollars five" is $10.05, not $10.5. Scale words from million up are
// kept as words in the typed case ("$5 Million"), while hundred and thousand are multiplied out
// ("$1200"). Yen, won and yuan are written only in rows with such a scale word.
TEST(Money, WritesAmountsWithTheirCurrency) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"five dollars", "$5"},
        {"one dollar", "$1"},
        {"one dollars", none},
        {"one fifty dollars", "$150"},
        {"two ninety nine dollars", "$299"},
        {"five thousand dollars", "$5000"},
        {"twelve hundred dollars", "$1200"},
        {"twenty five hundred dollars", "$2500"},
        {"one thousand five hundred dollars", "$1500"},  // not 1005 hundreds
        {"five dollars dollars", "$5"},
        {"  Five DOLLARS ", "$5"},
        {"fifty cents", "$0.50"},
        {"five cents", "$0.05"},
        {"one cent", "$0.01"},
        {"two cent", none},
        {"five dollars and fifty cents", "$5.50"},
        {"one dollar and five cents", "$1.05"},
        {"five united states dollars and one cent", "$5.01"},
        {"five dollars fifty cents", "$5.50"},
        {"five dollars and fifty", "$5.50"},  // «and fifty» reads as 50
        {"five dollars fifty", "$5.50"},
        {"ten dollars five", "$10.05"},
        {"five dollars and zero cents", "$5.00"},
        {"five dollars zero", none},  // a bare cent number is 1 to 99
        {"five dollars one hundred", none},
        {"one dollar fifty", "$1.50"},  // one dollar is said in the singular
        {"one dollar fifty cents", "$1.50"},
        {"a dollar fifty", "$1.50"},
        {"a dollar", "$1"},
        {"two dollar fifty", none},
        {"a dollars", none},
        {"five dollars and one hundred cents", none},  // a hundred cents is no cent amount
        {"five dollars one hundred cents", none},
        {"one hundred cents", none},
        {"ninety nine cents", "$0.99"},
        {"one point two five dollars", "$1.25"},
        {"point five dollars", "$.5"},
        {"one point twenty five dollars", none},  // the words after "point" are digit words
        {"two point five billion dollars", "$2.5 billion"},
        {"five million dollars", "$5 million"},
        {"five Million dollars", "$5 Million"},
        {"three TRILLION Dollars", "$3 TRILLION"},
        {"ten million yen", "\u00A510 million"},
        {"three trillion won", "\u20A93 trillion"},
        {"three million won", "\u20A93 million"},
        {"five yen", none},
        {"five hundred won", none},
        {"five million Yuan", "5 million yuan"},
        {"one point two billion yuan", "1.2 billion yuan"},
        {"one point two point three billion yuan", none},
        // A number said without its currency before dollars: each written as the amount it is.
        {"five to ten dollars", "$5 to $10"},
        {"five or ten dollars", "$5 or $10"},
        {"between five and ten dollars", none},
        {"twenty and thirty dollars", "$20 and $30"},
        {"two to three hundred dollars", "$200 to $300"},
        {"fifty to sixty thousand dollars", "$50000 to $60000"},
        {"two to three million dollars", "$2 million to $3 million"},
        {"two to three Million dollars", "$2 Million to $3 Million"},
        {"ninety to one hundred dollars", "$90 to $100"},  // ninety is no hundreds
        {"five Or ten dollars", "$5 Or $10"},
        {"five dollars and ten dollars", none},
        {"banana to ten dollars", none},
        {"five to ten yen", none},
        {"banana dollars", none},
        {"dollars", none},
        {"", none},
    };
    // EXPECT_EQ lets the loop run on after a mismatch, so one run reports each failing row, and
    // the streamed text tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(money::parse(c.text), c.written) << c.text;
}

// The largest signed 64-bit value, 9223372036854775807, has 19 digits, so eighteen nines fit and
// nineteen do not. Thirty-eight nines would still fit a signed 128-bit integer and thirty-nine
// would not, so a parser that accumulates in a wider type is checked on both sides of that width
// too.
TEST(Money, AmountsBeyondSixtyFourBitsReadAsNothing) {
    EXPECT_EQ(money::parse(nines(18) + "dollars"), "$" + std::string(18, '9'));
    EXPECT_EQ(money::parse(nines(19) + "dollars"), std::nullopt);
    EXPECT_EQ(money::parse(nines(38) + "dollars"), std::nullopt);
    EXPECT_EQ(money::parse(nines(39) + "dollars"), std::nullopt);
    EXPECT_EQ(money::parse("nine quintillion dollars"), "$9000000000000000000");
    // Ten quintillion is 10^19, which an unsigned 64-bit integer could hold; the nullopt shows
    // that the signed limit is the one that counts.
    EXPECT_EQ(money::parse("ten quintillion dollars"), std::nullopt);
    EXPECT_EQ(money::parse("ten quintillion million dollars"), std::nullopt);
    // Cents out of range reject the whole amount; the valid "one dollar" before them is not
    // written alone.
    EXPECT_EQ(money::parse("one dollar and " + nines(19) + "cents"), std::nullopt);
}

// In UTF-8 this letter takes two bytes as typed and three once lowercased, so each one before the
// scale word pushes an offset found in the lowercased text one byte too far for the typed text.
TEST(Money, LettersThatGrowWhenLowercasedReadAsNothing) {
    // «İ» lowercases to three bytes: the scale word found at the end of the lowercased text
    // must still be cut from the typed text without splitting a character.
    for (const char* text : {"\u0130 five million dollars", "five M\u0130LLION dollars", "\u0130\u0130 point five billion dollars",
                             "\u0130 five dollars and fifty cents"}) {
        EXPECT_EQ(money::parse(text), std::nullopt) << text;
    }
}

TEST(Money, NumbersAndDigitsOfAmounts) {
    EXPECT_EQ(money::parse_money_number("twelve hundred"), std::int64_t{1200});
    // A small number before a tens word counts hundreds: 1 * 100 + 50 = 150.
    EXPECT_EQ(money::parse_money_number("one fifty"), std::int64_t{150});
    EXPECT_EQ(money::parse_money_number("one five"), std::int64_t{15});  // five is below ten
    EXPECT_EQ(money::parse_money_number("zero fifty"), std::nullopt);  // no number nor 0.50
    EXPECT_EQ(money::parse_money_number("banana"), std::nullopt);
    // The result is a string because zeros at the end count: "two five o" must stay "250", as
    // digits after a decimal point.
    EXPECT_EQ(money::parse_decimal_digits("two five o"), "250");
    // No words give an empty string, not nullopt; nullopt is for a word that is no single digit,
    // such as "twenty" below.
    EXPECT_EQ(money::parse_decimal_digits(""), "");
    EXPECT_EQ(money::parse_decimal_digits("twenty"), std::nullopt);
}

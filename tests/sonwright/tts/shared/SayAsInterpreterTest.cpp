/*
 * Pins the spoken English for marked-up text: a row gives content, a kind, perhaps a format, and
 * the exact words expected. expectSayAs runs such rows through interpret, while ordinalWord and
 * readInteger are called directly. Unreadable content raises no error: it comes back as text, or
 * as an empty string when digits finds no digit.
 */
#include "sonwright/tts/shared/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using sonwright::SayAsInterpreter;

namespace {

struct SayAsCase {
    const char* content;
    const char* interpretAs;
    // Empty means that no format was given; it is passed on as nullopt, not as an empty string.
    std::optional<const char*> format;
    const char* expected;
};

void expectSayAs(const std::vector<SayAsCase>& cases) {
    for (const auto& c : cases) {
        const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, format), c.expected)
            << c.interpretAs << " «" << c.content << "»";
    }
}

}  // namespace

TEST(SayAsInterpreter, SelectsTheKindAndGivesUnreadableContentBack) {
    // The kind is matched without regard to case or outer spaces. An unknown kind or an unreadable
    // year returns the content with its spaces, but cardinal returns it trimmed. Twenty nines
    // exceed 64 bits and stay digits. Spelling puts a space between characters and counts a space
    // as one, so A B gets three; the emoji and its skin tone stay together.
    expectSayAs({
        {"21", " Cardinal ", {}, "twenty-one"},
        {"21", "NUMBER", {}, "twenty-one"},
        {" 21 ", "", {}, " 21 "},
        {" 21 ", "bogus", {}, " 21 "},
        {" abc ", "year", {}, " abc "},
        {" abc ", "cardinal", {}, "abc"},
        {"3.5", "cardinal", {}, "3.5"},
        {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"-7", "cardinal", {}, "minus seven"},
        {"5-6", "cardinal", {}, "5-6"},
        {"105", "cardinal", {}, "one hundred five"},
        {"2100", "cardinal", {}, "two thousand one hundred"},
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        {"ABC", "characters", {}, "A B C"},
        {"A B", "spell-out", {}, "A   B"},
        {"👍🏽x", "characters", {}, "👍🏽 x"},
        {"123-456", "digits", {}, "one two three four five six"},
        {"", "digits", {}, ""},
        {"abc", "digits", {}, ""},
        {"(555) 123-4567", "telephone", {}, "five five five one two three four five six seven"},
        {"21st", "ordinal", {}, "twenty-first"},
        {"x", "ordinal", {}, "x"},
    });
}

TEST(SayAsInterpreter, ReadsYearsAndDates) {
    // 1984 is read as 19 and 84, with oh before a single last digit as in 1905; 2000, 2005 and 999
    // are read as plain numbers. The format's letters give the order of the parts. Without a
    // format, or with an unknown one, the month comes first, so 13/25/2024 has no valid month and
    // comes back.
    expectSayAs({
        {"1984", "year", {}, "nineteen eighty-four"},
        {"2024", "year", {}, "twenty twenty-four"},
        {"1905", "year", {}, "nineteen oh five"},
        {"2005", "year", {}, "two thousand five"},
        {"2000", "year", {}, "two thousand"},
        {"1900", "year", {}, "nineteen hundred"},
        {"3000", "year", {}, "thirty hundred"},
        {"999", "year", {}, "nine hundred ninety-nine"},
        {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
        {"2024-03-15", "date", "YMD", "twenty twenty-four March fifteenth"},
        {"15.03.2024", "date", "dmy", "fifteenth March twenty twenty-four"},
        {"3/15", "date", "md", "March fifteenth"},
        {"15 3", "date", "dm", "fifteenth March"},
        {"1999", "date", "y", "nineteen ninety-nine"},
        {"7", "date", "m", "July"},
        {"7", "date", "d", "seventh"},
        {"1/2/2003", "date", "other", "January second two thousand three"},
        {"13/25/2024", "date", {}, "13/25/2024"},
        {"March 5", "date", "mdy", "March 5"},
        {"no digits", "date", {}, "no digits"},
    });
}

TEST(SayAsInterpreter, ReadsTimesAndDurations) {
    // Zero minutes give o'clock, single-digit ones an oh, and seconds after a second colon are
    // dropped. With ' and " marks the value is a duration, singular for 1.
    expectSayAs({
        {"7:05", "time", {}, "seven oh five"},
        {"7:00", "time", {}, "seven o'clock"},
        {"14:30", "time", {}, "fourteen thirty"},
        {"9:30:15", "time", {}, "nine thirty"},
        {" 9 : 30 ", "time", {}, "nine thirty"},
        {"9:", "time", {}, "9:"},
        {"2'30\"", "time", {}, "two minutes thirty seconds"},
        {"1'", "time", {}, "one minute"},
        {"1\"", "time", {}, "one second"},
        {"0'", "time", {}, "0'"},
        {"noon", "time", {}, "noon"},
    });
}

TEST(SayAsInterpreter, ReadsFractions) {
    // A numerator of 1 takes the singular. Halves and quarters have words of their own, the other
    // denominators use the ordinal, so 3/21 ends in twenty-firsts.
    expectSayAs({
        {"1/2", "fraction", {}, "one half"},
        {"3/2", "fraction", {}, "three halves"},
        {"3/4", "fraction", {}, "three quarters"},
        {"1/4", "fraction", {}, "one quarter"},
        {"1 1/2", "fraction", {}, "one and one half"},
        {"2+3/4", "fraction", {}, "two and three quarters"},
        {"5/8", "fraction", {}, "five eighths"},
        {"1/3", "fraction", {}, "one third"},
        {"3/21", "fraction", {}, "three twenty-firsts"},
        {"1/0", "fraction", {}, "1/0"},
        {"1/2/3", "fraction", {}, "1/2/3"},
    });
}

TEST(SayAsInterpreter, OrdinalWords) {
    // Only the last word becomes an ordinal, and 11 to 13 keep their own forms: 111 ends in
    // eleventh, not first.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "first"},          {11, "eleventh"},        {12, "twelfth"},         {13, "thirteenth"},
        {111, "one hundred eleventh"}, {112, "one hundred twelfth"}, {113, "one hundred thirteenth"},
        {22, "twenty-second"}, {23, "twenty-third"},    {30, "thirtieth"},       {0, "zeroth"},
        {20, "twentieth"},     {40, "fortieth"},        {100, "one hundredth"},  {101, "one hundred first"},
        {1000, "one thousandth"}, {25, "twenty-fifth"}, {28, "twenty-eighth"},   {29, "twenty-ninth"},
        {24, "twenty-fourth"},
    };
    for (const auto& [value, words] : cases) EXPECT_EQ(SayAsInterpreter::ordinalWord(value), words) << value;
}

TEST(SayAsInterpreter, ReadsIntegersWithinSixtyFourBits) {
    EXPECT_EQ(SayAsInterpreter::readInteger("+42"), 42);
    EXPECT_EQ(SayAsInterpreter::readInteger("-9223372036854775808"), INT64_MIN);
    // One more than INT64_MAX. The same digits with a minus sign are INT64_MIN and fit, so the
    // sign counts in the range check.
    EXPECT_EQ(SayAsInterpreter::readInteger("9223372036854775808"), std::nullopt);
    for (const char* bad : {"", "+", "-", "1 2", "٣", "1.0", "0x1"}) {
        EXPECT_EQ(SayAsInterpreter::readInteger(bad), std::nullopt) << bad;
    }
}

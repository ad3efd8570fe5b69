#include "textnorm/itn/Telephone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/Utf8.hpp"

namespace telephone = textnorm::itn::telephone;

TEST(Telephone, ReadsDigitStringsOfEachKind) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        // Telephone numbers, grouped by length.
        {"five five five one two three four", "555-1234"},
        {"Five Five Five One Two Three Four", "555-1234"},
        {"nine one one", "911"},
        {"one two", none},  // two digits need "plus"
        {"five o five five five five one two one two", "505-555-1212"},
        {"one eight zero zero five five five one two one two", "1 800-555-1212"},
        {"four four one two zero seven nine four six zero nine five", "441 2079 4 6095"},
        // Other lengths are no telephone number's: their digits stay together.
        {"double five triple seven", "55777"},
        {"one two three four five", "12345"},
        {"zero zero four two", "0042"},
        {"double twelve three", none},  // numbers said as numbers, and no telephone number's length
        // Words other than number words are no part of a telephone number, and are not dropped.
        {"call me at five five five one two three four", none},
        {"we sold twenty twenty units", none},
        {"at five ten", none},
        {"five five five one two three four please", none},
        {"five five five thirty four", none},
        {"five five five twelve thirty four", "555-1234"},
        {"plus forty four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        // Country codes are as long as the numbering plan makes them, and end with a word.
        {"plus one two one two five five five zero one nine nine", "+1 212-555-0199"},
        {"plus seven four nine five one two three four five six seven", "+7 495-123-4567"},
        {"plus four four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"plus three five three one two three four five six seven", "+353 123-4567"},
        {"plus three fifty three one two three four five six seven", "+353 123-4567"},
        {"plus double four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"plus twenty zero one two three four five six", "+20 012-3456"},
        {"plus twenty one two one two three four five six", "+212 123456"},  // «twenty one» is 21
        {"plus twelve three four five six seven", none},  // the code would end inside "twelve"
        {"plus zero four four one two three four", none},  // no code begins with zero
        {"plus four four four four four four", "+44 4444"},
        {"plus four four four four", none},  // too short after the code
        {"plus one two three", none},  // too short after the code
        {"plus one two", none},
        {"plus one", none},
        {"plus ten", none},  // no code, and "plus" is not dropped
        {"five hundred", none},                 // a scale word
        // A toll-free number keeps its "hundred".
        {"one eight hundred five five five one two one two", "1 800-555-1212"},
        {"eight hundred five five five one two one two", "800-555-1212"},
        {"eight hundred five five five one two one", none},
        {"two eight hundred five five five one two one two", none},
        {"twenty twenty", none},  // a year or two numbers, no telephone number
        {"ten forty", none},
        {"minus nineteen eighty four", none},   // a sign word makes it a number
        {"negative five five five one two three four", none},
        {"two thousand", none},
        {"hello there", none},
        // What is never a telephone number.
        {"one point five", none},
        {"one, two, three", none},
        // Dotted numbers.
        {"one nine two dot one six eight dot zero dot one", "192.168.0.1"},
        {"ten dot zero dot zero dot one", "10.0.0.1"},
        {"ninety two dot double five", "92.55"},
        {"one dot hello dot two", none},
        {"dot one", none},
        // Social security numbers.
        {"ssn one two three four five six seven eight", none},
        {"ssn is one two three four five six seven eight nine zero", "ssn is 123-45-6789"},
        {"ssn one two three four five six seven eight nine", "ssn is 123-45-6789"},
        {"my SSN is one two three four five six seven eight nine", "my SSN is 123-45-6789"},
        {"My Ssn Is one two three four five six seven eight nine", "my Ssn is 123-45-6789"},
        // Codes and model names.
        {"u s b three", "USB 3"},
        {"h d m i two", "HDMI 2"},
        {"r x five eighty", "RX 580"},
        {"g t x ten eighty", "GTX 1080"},
        {"r t x thirty eighty", "RTX 3080"},
        {"R T X thirty eighty", "RTX 3080"},
        {"a b c one two three", "abc 123"},
        {"one a two b", "1a2b"},
        {"model x one", "model x1"},
        {"Model b twenty one", "Model b 21"},
        // "a" and "i" are words, not spelled letters, unless another letter stands beside them;
        // a number after a word written as typed stands apart from it; amounts are no codes.
        {"i have two apples", none},
        {"a nineteen sixty seven mustang", none},
        {"that's the one i wanted", none},
        {"I was born in nineteen eighty seven.", none},
        {"u a eight nine two", "ua 892"},
        {"the r t x nineteen sixty seven", "the RTX 1967"},
        {"the r t x twenty twenty four", "the RTX 2024"},
        {"i have two thousand and five apples", none},
        {"a b c five hundred", none},
    };
    for (const auto& c : cases) EXPECT_EQ(telephone::parse(c.text), c.written) << c.text;
}

TEST(Telephone, TheKeywordIsFoundWhateverLowercasingDoesBeforeIt) {
    // "İ" lowercases to three bytes, the Kelvin sign to one: the keyword moves in the
    // lowercased text, and is still taken whole from the typed one.
    const std::string digits = " one two three four five six seven eight nine";
    EXPECT_EQ(telephone::parse("\u0130\u0130 SSN is" + digits), "i\u0307i\u0307 SSN is 123-45-6789");
    EXPECT_EQ(telephone::parse("\u212A\u212A\u212A SsN" + digits), "kkk SsN is 123-45-6789");
    EXPECT_EQ(telephone::parse("\u0130SSN" + digits), "i\u0307 SSN is 123-45-6789");
    for (const char* text : {"\u0130 ssn", "ssn \u0130", "\u0130\u0130\u0130ssn"}) {
        const auto written = telephone::parse(std::string(text) + digits);
        ASSERT_TRUE(written.has_value()) << text;
        EXPECT_TRUE(textnorm::utf8::isValid(*written)) << text;
    }
}

TEST(Telephone, DigitsAndWordTables) {
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("double oh seven"), "007");
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("triple"), std::nullopt);
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("double"), std::nullopt);
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("ten zero"), "100");
    EXPECT_EQ(telephone::parse_digit_sequence_with_double(""), std::nullopt);
    EXPECT_EQ(telephone::parse_phone_number("plus forty four"), std::nullopt);
    EXPECT_EQ(telephone::word_to_digit("o"), '0');
    EXPECT_EQ(telephone::word_to_digit("ten"), std::nullopt);
    EXPECT_TRUE(telephone::is_teen_word("ten"));
    EXPECT_FALSE(telephone::is_teen_word("nine"));
    EXPECT_TRUE(telephone::is_tens_word("ninety"));
    EXPECT_FALSE(telephone::is_tens_word("hundred"));
    EXPECT_TRUE(telephone::should_uppercase_abbrev("hdmi"));
    EXPECT_FALSE(telephone::should_uppercase_abbrev("HDMI"));
    EXPECT_FALSE(telephone::should_uppercase_abbrev("abc"));
}

TEST(Telephone, RunsOfDigitWordsInASentence) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        // Telephone lengths and country codes are grouped as whole texts are.
        {"five five five one two three four", "555-1234"},
        {"five five five one two three four five six seven", "555-123-4567"},
        {"one eight zero zero five five five one two one two", "1 800-555-1212"},
        {"one eight hundred five five five one two one two", "1 800-555-1212"},
        {"plus forty four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"Plus Four Four two zero seven nine four six", "+44 207946"},
        // Other lengths are plain digits, every zero kept.
        {"one two three four five", "12345"},
        {"zero zero seven", "007"},
        {"double oh seven", "007"},
        {"triple five", "555"},
        {"nine one one", "911"},
        {"five six", "56"},
        {"oh one two", "012"},
        {"five\u00A0five\tfive", "555"},
        {"two two two two two two two two two two two two", "222222222222"},
        // Not a run of digits.
        {"oh two", none},
        {"five", none},
        {"double", none},
        {"five ten", none},
        {"five five five twelve", none},
        {"eight hundred five five", none},
        {"five hundred", none},
        {"plus one two", none},
        {"plus forty four two zero seven", none},  // too short after a country code
        {"plus four four four four four four", "+44 4444"},  // as a whole text reads it
        {"plus one two three four five", none},  // five digits with the code
        {"plus five five five one two three four five", "+55 512345"},
        {"plus banana one two three four five six", none},
        {"hello five five five", none},
        {"", none},
        // Groups said with a pause after each, as a number read aloud is written.
        {"five five five, zero one zero zero", "555-0100"},
        {"one, eight zero zero, five five five, one two one two", "1 800-555-1212"},
        {"zero two zero, seven nine four six, zero nine five eight", "020 7946 0958"},
        {"zero zero seven, one two three four", "007-1234"},
        {"zero one six one, four nine six, zero zero zero zero", "0161 496 0000"},
        {"zero two zero seven, nine four six zero, nine five eight", "0207 9460 958"},  // as they were said
        {"plus four four, two zero, seven nine four six, zero nine five eight", "+44 20 7946 0958"},
        {"plus four four, two zero", none},        // too short after the code
        {"plus four two, one two three four five six", none},  // no country code 42
        {"one two three, four five six", none},    // no telephone number's length
        {"one, two, three, four, five, six, seven", none},  // counting
        {"five, five five, one two, three four", none},
        {"five five five, zero one zero zero,", none},  // the comma after it is no part of it
        {"five five five, and one two three four", none},
        {"five five five, eight hundred", none},
    };
    for (const auto& c : cases) EXPECT_EQ(telephone::parse_digit_run(c.text), c.written) << c.text;
}

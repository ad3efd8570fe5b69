#include "sonwright/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace sonwright {
namespace {

struct NumberCase {
    const char* input;
    const char* expected;
};

TEST(MandarinNumberNormalizer, RewritesEveryKindOfNumberInTableOrder) {
    const NumberCase cases[] = {
        // Dates: a day with 号 comes out with 日; the dashed form needs a boundary after the day.
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05 到了", "二零二四年三月五日 到了"},
        {"2024/03/05", "二零二四年三月五日"},
        {"2024-03-05日", "二千零二十四-三-五日"},
        {"2024年3月", "二零二四年三月"},
        {"2024年", "二零二四年"},
        {"2024", "二千零二十四"},
        // Clock times.
        {"8:30", "八点三十分"},
        {"12:00", "十二点零分"},
        {"08:05:09", "八点五分九秒"},
        // Money, both yen signs.
        {"¥12.50", "十二点五元"},
        {"￥12.50", "十二点五元"},
        {"$3", "三美元"},
        {"€0.5", "零点五欧元"},
        {"£7", "七英镑"},
        // Percentages and fractions (there is no month/day rule).
        {"50%", "百分之五十"},
        {"3/4", "四分之三"},
        {"12/25", "二十五分之十二"},
        // Decimals.
        {"3.14", "三点一四"},
        {"3.0", "三"},
        {"3.05", "三点零五"},
        // Integers.
        {"10", "十"},
        {"110", "一百一十"},
        {"1001", "一千零一"},
        {"10012", "一万零一十二"},
        {"12000", "一万二千"},
        {"20005", "二万零五"},
        {"100000", "十万"},
        {"123456789", "一亿二千三百四十五万六千七百八十九"},
        {"100001000", "一亿一千"},
        {"100000001", "一亿零一"},
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        // Too long for 64 bits: left in digits.
        {"99999999999999999999", "99999999999999999999"},
        // A minus sign is no part of any rule.
        {"-5", "-五"},
        // Full-width digits match the rules but do not parse as integers.
        {"４２", "４２"},
        {"４２.５", "四二点五"},
        // Text around numbers stays; text without digits comes back as it was.
        {"我有3个苹果，你有12个。", "我有三个苹果，你有十二个。"},
        {"没有数字", "没有数字"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(MandarinNumberNormalizer::normalize(input), expected) << input;
        EXPECT_EQ(MandarinNumberNormalizer::normalizeCompilingEachCall(input), expected) << input;
    }
}

TEST(MandarinNumberNormalizer, LongRunsOfDigitsReadInOnePass) {
    // 200,000 digits in all: a search that went over the rest of a run from each of its digits
    // would take minutes here.
    std::string run;
    for (int i = 0; i < 40'000; ++i) run += static_cast<char>('0' + (i * 7 + 3) % 10);
    const std::string spoken = MandarinNumberNormalizer::digitString(run);
    const std::pair<std::string, std::string> cases[] = {
        // Too long for 64 bits: the integer rule leaves it in digits.
        {run, run},
        {run + "%", "百分之" + spoken},
        {run + "/7", "七分之" + run},
        {run + ".5", spoken + "点五"},
        {run + "x", run + "x"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(MandarinNumberNormalizer::normalize(input), expected) << input.substr(input.size() - 3);
    }
}

TEST(MandarinNumberNormalizer, CardinalReadsSignsAndTheWholeSignedRange) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-5), "负五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-10), "负十");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::max()),
              "九二二三三七二零三六八五四七七五八零七");
    // The most negative value has no positive counterpart; its magnitude reads all the same.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
}

TEST(MandarinNumberNormalizer, IntegerTextParsesOnlyAsciiDigitsThatFitSixtyFourBits) {
    const NumberCase cases[] = {
        {"+12", "十二"},
        {"-12", "负十二"},
        {"-9223372036854775808", "负九二二三三七二零三六八五四七七五八零八"},
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"", ""},
        {"-", "-"},
        {"12a", "12a"},
        {"４２", "４２"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::intToHanzi(input), expected) << input;
}

TEST(MandarinNumberNormalizer, DigitsAndDecimalsReadDigitByDigitInAnyScript) {
    // Arabic-Indic and full-width digits by their numeric value; other characters dropped.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("٣-４.5x"), "三负四点五");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("½十"), "");
    const NumberCase decimals[] = {
        {"12.50", "十二点五"}, {"3.00", "三"},   {"0.5", "零点五"}, {"7.", "七"},
        {".5", "点五"},        {"3.10", "三点一"}, {"5", "五"},
    };
    for (const auto& [input, expected] : decimals) EXPECT_EQ(MandarinNumberNormalizer::decimal(input), expected) << input;
}

TEST(MandarinNumberNormalizer, FourDigitGroupsReadTensAloneOnlyAtTheHead) {
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(0, true), "");
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(15, true), "十五");
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(15, false), "一十五");
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(1010, true), "一千零一十");
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(205, true), "二百零五");
    EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(9999, false), "九千九百九十九");
}

}  // namespace
}  // namespace sonwright

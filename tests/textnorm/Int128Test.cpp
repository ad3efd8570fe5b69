/*
 * Tests 128-bit parsing, printing and checked arithmetic at the edges of their ranges, where an
 * overflow would otherwise go unnoticed. Results that don't fit are expected as nullopt, never as
 * a wrapped or clamped number.
 */
#include "textnorm/Int128.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace textnorm;

namespace {

// 2^127 - 1, kept as text because it is too long for a standard integer literal.
const std::string maximum = "170141183460469231731687303715884105727";

}  // namespace

TEST(Int128, ParsesExactlyTheRepresentableDigitRuns) {
    EXPECT_EQ(parseDecimal("0"), Int128{0});
    EXPECT_EQ(parseDecimal("007"), Int128{7});
    EXPECT_EQ(toDecimal(*parseDecimal(maximum)), maximum);
    // This has the same 39 digits as the maximum, so the length alone can't decide whether a run
    // fits.
    EXPECT_EQ(parseDecimal("170141183460469231731687303715884105728"), std::nullopt);  // maximum + 1
    EXPECT_EQ(parseDecimal(std::string(39, '9')), std::nullopt);
    EXPECT_EQ(toDecimal(*parseDecimal(std::string(38, '9'))), std::string(38, '9'));
    // Leading zeros don't count towards the limit: 62 characters, value 12.
    EXPECT_EQ(parseDecimal(std::string(60, '0') + "12"), Int128{12});
    for (const char* bad : {"", "-1", "+1", "1 2", "12a", "\u0661"}) EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
}

TEST(Int128, ParsesTheUnsignedRangeToItsEnd) {
    const UInt128 max = ~UInt128{0};
    EXPECT_EQ(parseUnsignedDecimal("340282366920938463463374607431768211455"), max);
    EXPECT_EQ(parseUnsignedDecimal("340282366920938463463374607431768211456"), std::nullopt);  // 2^128
    // Ten times 2^127 - 1 would wrap to 2^128 - 10, which is larger than the value before the last
    // digit, so a check for a shrinking result would miss this overflow.
    EXPECT_EQ(parseUnsignedDecimal(maximum + "0"), std::nullopt);
    EXPECT_EQ(parseUnsignedDecimal("170141183460469231731687303715884105728"), static_cast<UInt128>(1) << 127);
    for (const char* bad : {"", "-1", "+1", "1,2"}) EXPECT_EQ(parseUnsignedDecimal(bad), std::nullopt) << bad;
}

TEST(Int128, PrintsEveryValue) {
    const Int128 max = std::numeric_limits<Int128>::max();
    EXPECT_EQ(toDecimal(0), "0");
    EXPECT_EQ(toDecimal(-42), "-42");
    EXPECT_EQ(toDecimal(max), maximum);
    // The minimum's magnitude, 2^127, has no positive Int128, so printing can't rely on simply
    // negating the value.
    EXPECT_EQ(toDecimal(-max - 1), "-170141183460469231731687303715884105728");
}

TEST(Int128, CheckedArithmeticRefusesToLeaveTheRange) {
    const Int128 max = std::numeric_limits<Int128>::max();
    EXPECT_EQ(checkedAdd(max - 1, 1), max);
    EXPECT_EQ(checkedAdd(max, 1), std::nullopt);
    // The maximum is odd, so halving drops a half: (2^126 - 1) * 2 is max - 1. One more in the
    // factor gives 2^127, just out of range.
    EXPECT_EQ(checkedMultiply(max / 2, 2), max - 1);
    EXPECT_EQ(checkedMultiply(max / 2 + 1, 2), std::nullopt);
    EXPECT_EQ(checkedMultiply(-max - 1, -1), std::nullopt);
}

TEST(Int128, PadsToAMinimumOfDigitsAndNarrowsTo64Bits) {
    EXPECT_EQ(toDecimal(5, 2), "05");
    EXPECT_EQ(toDecimal(50, 2), "50");
    EXPECT_EQ(toDecimal(123, 2), "123");
    // The width counts digits only; the minus sign comes on top.
    EXPECT_EQ(toDecimal(-5, 3), "-005");
    EXPECT_EQ(toInt64(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(toInt64(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
    // Widened before adding, since the sum would overflow in 64 bits.
    EXPECT_EQ(toInt64(Int128{std::numeric_limits<std::int64_t>::max()} + 1), std::nullopt);
    EXPECT_EQ(toInt64(Int128{std::numeric_limits<std::int64_t>::min()} - 1), std::nullopt);
}

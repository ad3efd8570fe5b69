#pragma once
// Signed 128-bit integers, the number type of every spoken-number reading, with checked
// arithmetic: a reading that leaves the range yields nothing instead of wrapping.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// The value of a non-empty run of ASCII decimal digits (leading zeros allowed); nothing for
// any other character or a value above the signed 128-bit maximum.
std::optional<Int128> parseDecimal(std::string_view digits) noexcept;

// The same for the unsigned 128-bit range: nothing above 2^128 - 1.
std::optional<UInt128> parseUnsignedDecimal(std::string_view digits) noexcept;

// The value in decimal digits, at least `minimumDigits` of them (zeros in front), with "-"
// before a negative one.
std::string toDecimal(Int128 value, std::size_t minimumDigits = 1);

// The value when it fits a signed 64-bit integer, the type of amounts, years and clock times.
std::optional<std::int64_t> toInt64(Int128 value) noexcept;

std::optional<Int128> checkedAdd(Int128 a, Int128 b) noexcept;
std::optional<Int128> checkedMultiply(Int128 a, Int128 b) noexcept;

}  // namespace textnorm

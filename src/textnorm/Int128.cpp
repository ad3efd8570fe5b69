/*
 * Converts between decimal text and 128-bit integers and narrows or combines them, giving nothing
 * where a value would leave its range; both parsers share one template.
 */
#include "textnorm/Int128.hpp"

#include <algorithm>
#include <limits>

namespace textnorm {

namespace {

template <typename Integer>
std::optional<Integer> parseDigits(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    Integer value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "47" the value goes 0, 4, 40 + 7; the first step past the type's maximum ends the
        // parse, before a wrapped value is used.
        if (__builtin_mul_overflow(value, Integer{10}, &value) || __builtin_add_overflow(value, Integer(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<Int128> parseDecimal(std::string_view digits) noexcept { return parseDigits<Int128>(digits); }

std::optional<UInt128> parseUnsignedDecimal(std::string_view digits) noexcept { return parseDigits<UInt128>(digits); }

std::string toDecimal(Int128 value, std::size_t minimumDigits) {
    // Through the unsigned type so that the minimum's magnitude is representable.
    UInt128 magnitude = value < 0 ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value);
    std::string digits;
    // The body runs at least once, so zero still gives "0"; digits come out lowest first.
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    // Padding and sign go on the end because the string is then reversed: -7 with a minimum of 3
    // becomes "700-", then "-007".
    if (digits.size() < minimumDigits) digits.append(minimumDigits - digits.size(), '0');
    if (value < 0) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<std::int64_t> toInt64(Int128 value) noexcept {
    if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<Int128> checkedAdd(Int128 a, Int128 b) noexcept {
    Int128 sum = 0;
    // The builtin reports overflow, where a plain signed `+` would be undefined.
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<Int128> checkedMultiply(Int128 a, Int128 b) noexcept {
    Int128 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

}  // namespace textnorm

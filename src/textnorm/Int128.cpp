#include "textnorm/Int128.hpp"

#include <algorithm>

namespace textnorm {

std::optional<Int128> parseDecimal(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    Int128 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, Int128{10}, &value) || __builtin_add_overflow(value, Int128{c - '0'}, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::string toDecimal(Int128 value) {
    __extension__ typedef unsigned __int128 UInt128;
    // Through the unsigned type so that the minimum's magnitude is representable.
    UInt128 magnitude = value < 0 ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value);
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<Int128> checkedAdd(Int128 a, Int128 b) noexcept {
    Int128 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<Int128> checkedMultiply(Int128 a, Int128 b) noexcept {
    Int128 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

}  // namespace textnorm

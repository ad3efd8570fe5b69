/*
 * Converts seconds to samples and does 64-bit arithmetic that stops at the ends of the range.
 */
#include "sonwright/vad/VadUnits.hpp"

#include <cmath>
#include <limits>

namespace sonwright {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// 2^63: the first double past the largest 64-bit integer.
constexpr double twoTo63 = 9'223'372'036'854'775'808.0;

}  // namespace

std::int64_t VadUnits::samplesFromSeconds(double seconds, double rate) {
    const double product = seconds * rate;
    if (std::isnan(product)) return 0;
    // The limits are tested before the cast, because casting an out-of-range double is undefined
    // behaviour.
    if (product >= twoTo63) return Limits::max();
    if (product <= -twoTo63) return Limits::min();
    return static_cast<std::int64_t>(product);
}

std::int64_t VadUnits::saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum overflows only when both operands share a sign, so the sign of b gives the direction.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? Limits::max() : Limits::min();
    return sum;
}

std::int64_t VadUnits::saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    // A difference overflows upwards only when b is negative.
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? Limits::max() : Limits::min();
    return difference;
}

std::int64_t VadUnits::saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    // Equal signs mean a positive product; zero never overflows.
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) == (b < 0) ? Limits::max() : Limits::min();
    return product;
}

}  // namespace sonwright

#pragma once
// IEEE 754 half precision: the storage type of 16-bit float arrays and weights.
//
// Conversions round to nearest, ties to even, keep infinities and NaNs, and handle
// subnormals both ways. Header-only so kernels can inline the scalar forms.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace coreml {

struct Float16 {
    std::uint16_t bits = 0;

    static constexpr Float16 fromBits(std::uint16_t raw) { return Float16{raw}; }
    static constexpr Float16 fromFloat(float value);
    // Rounded once from the double: through a float first, a double just past a halfway
    // point between two halves would round to the float on it and then to the even side.
    static constexpr Float16 fromDouble(double value);
    constexpr float toFloat() const;
};

// A binary floating-point format narrower than a double: `precision` significand bits (the
// leading one included), normal numbers from 2^minExponent up to below 2^(maxExponent + 1).
struct BinaryFormat {
    int precision;
    int minExponent;
    int maxExponent;
};

inline constexpr BinaryFormat floatFormat{24, -126, 127};
inline constexpr BinaryFormat halfFormat{11, -14, 15};
inline constexpr BinaryFormat bfloat16Format{8, -126, 127};

// `value` rounded once to `format`, to nearest with ties to even, as a double (every value of
// these formats is one): subnormals as the format has them, infinity past its largest finite
// value; zeros, infinities and NaNs unchanged. `excess` is the sign of (exact − value) when
// `value` is itself a rounding of an exact number (a decimal spelling, a wide integer): it
// settles the case where that rounding landed exactly halfway between two of the format's
// values, which is the only case where rounding the double differs from rounding the exact
// number.
constexpr double roundToFormat(double value, BinaryFormat format, int excess = 0) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t sign = bits & 0x8000000000000000u;
    const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFu;
    if (magnitude == 0 || magnitude >= 0x7FF0000000000000u) return value;
    if (sign != 0) excess = -excess;
    // |value| = significand · 2^unit, with the significand an integer below 2^53.
    const auto biased = static_cast<int>(magnitude >> 52);
    std::uint64_t significand = magnitude & 0xFFFFFFFFFFFFFu;
    if (biased != 0) significand |= std::uint64_t{1} << 52;
    const int unit = (biased != 0 ? biased : 1) - 1075;
    const int binade = unit + std::bit_width(significand) - 1;
    const double infinity = std::bit_cast<double>(sign | 0x7FF0000000000000u);
    if (binade > format.maxExponent) return infinity;
    // The format's spacing at this value, and how many bits of the significand lie below it.
    const int spacing = (binade > format.minExponent ? binade : format.minExponent) - (format.precision - 1);
    const int below = spacing - unit;
    if (below <= 0) return value;  // a multiple of the spacing: the format holds it
    if (below > 53) return std::bit_cast<double>(sign);  // under half the smallest subnormal
    const std::uint64_t remainder = significand & ((std::uint64_t{1} << below) - 1);
    const std::uint64_t halfway = std::uint64_t{1} << (below - 1);
    std::uint64_t kept = significand >> below;
    if (remainder > halfway || (remainder == halfway && (excess > 0 || (excess == 0 && (kept & 1) != 0)))) ++kept;
    if (kept == 0) return std::bit_cast<double>(sign);
    // kept · 2^spacing, exactly: normalise kept into a double's 53 bits.
    const int width = std::bit_width(kept);
    if (spacing + width - 1 > format.maxExponent) return infinity;  // the carry went past the top
    const std::uint64_t mantissa = (kept << (53 - width)) & 0xFFFFFFFFFFFFFu;
    const auto exponent = static_cast<std::uint64_t>(spacing + width - 1 + 1023);
    return std::bit_cast<double>(sign | exponent << 52 | mantissa);
}

constexpr float halfBitsToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise into a float
            int shift = 0;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                ++shift;
            }
            mantissa &= 0x3FFu;
            bits = sign | static_cast<std::uint32_t>(127 - 15 + 1 - shift) << 23 | mantissa << 13;
        }
    } else if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | mantissa << 13;  // infinity or NaN (payload kept)
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    return std::bit_cast<float>(bits);
}

constexpr std::uint16_t floatToHalfBits(float value) {
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
    const std::uint32_t absBits = f & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) {  // infinity or NaN; NaN stays a quiet NaN
        return static_cast<std::uint16_t>(sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u | ((absBits >> 13) & 0x3FFu) : 0u));
    }
    if (absBits >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
    if (absBits < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (absBits < 0x33000000u) return sign;  // rounds to zero (at most half the smallest subnormal)
        const std::uint32_t exponent = absBits >> 23;
        const std::uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        const std::uint32_t shift = 126u - exponent;  // counts the value in units of 2^-24
        const std::uint32_t halfMantissa = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1u);
        std::uint32_t result = halfMantissa;
        if (remainder > halfway || (remainder == halfway && (halfMantissa & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    // Normal: rebias the exponent, round the mantissa to 10 bits (a carry may bump the exponent).
    std::uint32_t rebased = absBits - ((127u - 15u) << 23);
    const std::uint32_t remainder = rebased & 0x1FFFu;
    std::uint32_t result = rebased >> 13;
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

constexpr Float16 Float16::fromFloat(float value) { return Float16{floatToHalfBits(value)}; }
constexpr Float16 Float16::fromDouble(double value) {
    // The rounded value is a half, so the float between changes nothing.
    return Float16{floatToHalfBits(static_cast<float>(roundToFormat(value, halfFormat)))};
}
constexpr float Float16::toFloat() const { return halfBitsToFloat(bits); }

// Bulk conversions with the same results as the scalar forms above (NaNs stay NaNs; the
// quiet bit may differ for signalling NaNs). They use the processor's F16C instructions when
// it has them and the scalar forms otherwise.
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count);
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count);
// destination[i] = the float nearest source[i] that a half holds (a float16 cast), as
// halfBitsToFloat(floatToHalfBits(v)) gives it. destination may be source.
void roundToHalf(const float* source, float* destination, std::size_t count);

// The scalar loops behind the bulk conversions, also the reference they are tested against.
inline void convertHalfToFloatScalar(const std::uint16_t* source, float* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

inline void convertFloatToHalfScalar(const float* source, std::uint16_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

}  // namespace coreml

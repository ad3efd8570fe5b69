#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "coreml/Float16.hpp"

namespace coreml {
namespace {

TEST(Float16, BulkWideningAgreesWithTheScalarFormForEveryHalf) {
    std::vector<std::uint16_t> halves(65536 + 3);  // a tail past the last group of eight
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
    std::vector<float> floats(halves.size());
    convertHalfToFloat(halves.data(), floats.data(), halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // The conversion instructions quiet a signalling NaN; a NaN stays a NaN either way.
        if (std::isnan(floats[i])) {
            ASSERT_TRUE(std::isnan(halfBitsToFloat(halves[i])));
            continue;
        }
        ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[i]), std::bit_cast<std::uint32_t>(halfBitsToFloat(halves[i])))
            << "half bits " << halves[i];
    }
}

TEST(Float16, BulkNarrowingRoundsLikeTheScalarForm) {
    std::vector<float> floats = {0.0F, -0.0F, 1.0F, 65504.0F, 65519.0F, 65520.0F, 1e-8F, 3e-8F, 6e-8F,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 1.00048828125F /* a tie */,
                                 1.00146484375F /* a tie that rounds up */};
    // Every exponent with several mantissas, both signs: normals, subnormals and overflow.
    for (std::uint32_t exponent = 90; exponent < 160; ++exponent) {
        for (std::uint32_t mantissa : {0x000000U, 0x001000U, 0x002000U, 0x3FF000U, 0x7FFFFFU, 0x123457U}) {
            const float value = std::bit_cast<float>(exponent << 23 | mantissa);
            floats.push_back(value);
            floats.push_back(-value);
        }
    }
    std::vector<std::uint16_t> halves(floats.size());
    convertFloatToHalf(floats.data(), halves.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        ASSERT_EQ(halves[i], floatToHalfBits(floats[i])) << "float " << floats[i];
    }
}

// A float16 cast of floats: the scalar round trip, in place too, with a tail past the
// vector width.
TEST(Float16, RoundingToHalfIsTheScalarRoundTrip) {
    std::vector<float> floats = {0.0F, -0.0F, 65519.0F, 65520.0F, -1e-8F, 3e-8F, 1.00048828125F, 1.00146484375F,
                                 std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 0.1F};
    for (std::uint32_t exponent = 90; exponent < 160; exponent += 3) floats.push_back(std::bit_cast<float>(exponent << 23 | 0x123457U));
    std::vector<float> rounded(floats.size()), inPlace = floats;
    roundToHalf(floats.data(), rounded.data(), floats.size());
    roundToHalf(inPlace.data(), inPlace.data(), inPlace.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        const float expected = halfBitsToFloat(floatToHalfBits(floats[i]));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(rounded[i]) && std::isnan(inPlace[i]));
            continue;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rounded[i]), std::bit_cast<std::uint32_t>(expected)) << "float " << floats[i];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(inPlace[i]), std::bit_cast<std::uint32_t>(expected)) << "float " << floats[i];
    }
}

}  // namespace
}  // namespace coreml

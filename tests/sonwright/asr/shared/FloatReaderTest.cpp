/*
 * Checks that FloatReader turns stored elements into floats by their position in storage. Single
 * reads, a visitor that receives a typed reader, and bulk runs with a stride are compared with
 * known values. The last test feeds in all 65,536 half-precision patterns, so the bulk,
 * single-value and indexed paths must agree with the reference conversion on each one.
 */
#include "sonwright/asr/shared/FloatReader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <limits>

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(FloatReader, ReadsEveryElementTypeAsFloatsByStorageOffset) {
    const float inf = std::numeric_limits<float>::infinity();
    const float subnormal = std::ldexp(1.0F, -24);  // the smallest half-precision subnormal
    // Every value here is exact in half precision too, 65504 being its largest finite number, so
    // both types can be compared for strict equality.
    const std::vector<float> values{1.5F, -2.0F, subnormal, inf, -inf, 65504.0F};
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        auto array = MLMultiArray::make({6}, type);
        for (std::int64_t i = 0; i < 6; ++i) array->setValue(i, values[static_cast<std::size_t>(i)]);
        const auto read = floatReader(*array);
        for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(read(i), values[static_cast<std::size_t>(i)]) << i;
    }
    auto integers = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    integers->setValue(2, -7);
    EXPECT_EQ(floatReader(*integers)(2), -7.0F);
}

TEST(FloatReader, VisitHandsLoopsAReaderOfTheElementType) {
    // Padded rows: offsets address the storage, not logical indices.
    auto array = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float16, {4, 1});
    // With strides {4, 1}, element {1, 1} sits at offset 1 * 4 + 1 = 5; its logical index would be
    // 3. The unset element at offset 0 adds zero to the sum.
    array->setValue({1, 1}, 3.25F);
    const float sum = FloatReader(*array).visit([](auto element) { return element(5) + element(0); });
    EXPECT_EQ(sum, 3.25F);
}

}  // namespace
}  // namespace sonwright

namespace sonwright {
namespace {

TEST(FloatReader, RunsWidenEveryHalfExactlyWithAndWithoutStride) {
    auto array = coreml::MLMultiArray::make({65'536}, coreml::MLMultiArrayDataType::float16);
    auto* halves = array->dataAs<coreml::Float16>();
    // Raw bits are written so that NaNs and subnormals arrive unaltered. The counter is 32 bits
    // wide because a 16-bit one would wrap to 0 after 65,535 and the loop would not end.
    for (std::uint32_t bits = 0; bits < 65'536; ++bits) halves[bits] = coreml::Float16::fromBits(static_cast<std::uint16_t>(bits));
    const FloatReader reader(*array);
    std::vector<float> run(65'536);
    reader.readRun(0, 1, 65'536, run.data());
    std::vector<float> everyThird(100);
    // Arguments are first offset, stride, count and destination: this reads offsets 5, 8, 11 and
    // so on up to 5 + 3 * 99 = 302.
    reader.readRun(5, 3, 100, everyThird.data());
    for (std::uint32_t bits = 0; bits < 65'536; ++bits) {
        const float expected = coreml::halfBitsToFloat(static_cast<std::uint16_t>(bits));
        for (const float actual : {run[bits], FloatReader::widen(halves[bits]), reader(bits)}) {
            // NaN compares unequal to itself, so NaNs are matched by kind and sign. Other values
            // are compared by bits, because == would accept -0 for +0.
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(actual)) << bits;
                ASSERT_EQ(std::signbit(actual), std::signbit(expected)) << bits;
            } else {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(actual), std::bit_cast<std::uint32_t>(expected)) << bits;
            }
        }
    }
    // Patterns 5 to 302 are small positive subnormals, none of them NaN, so plain equality is
    // enough.
    for (std::size_t i = 0; i < everyThird.size(); ++i) EXPECT_EQ(everyThird[i], run[5 + 3 * i]);
}

}  // namespace
}  // namespace sonwright

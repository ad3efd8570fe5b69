#include "sonwright/asr/shared/FloatReader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(FloatReader, ReadsEveryElementTypeAsFloatsByStorageOffset) {
    const float inf = std::numeric_limits<float>::infinity();
    const float subnormal = std::ldexp(1.0F, -24);  // the smallest half-precision subnormal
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
    array->setValue({1, 1}, 3.25F);
    const float sum = FloatReader(*array).visit([](auto element) { return element(5) + element(0); });
    EXPECT_EQ(sum, 3.25F);
}

}  // namespace
}  // namespace sonwright

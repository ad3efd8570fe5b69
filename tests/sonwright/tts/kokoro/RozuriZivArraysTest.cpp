/*
 * Checks the helpers that allocate arrays, copy lists into them, convert between element types and
 * read them back as floats. The array tests build small inputs whose layout and values can be
 * worked out by hand, including views whose strides differ from packed row-major order. The last
 * test leaves arrays aside and compares the bulk half-precision routines with their scalar
 * counterparts, on which the expected values of the earlier float16 test also rest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "coreml/Float16.hpp"
#include "sonwright/tts/kokoro/RozuriZivArrays.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::ElementsAre;

TEST(RozuriZivArrays, MakesZeroFilledAlignedRowMajorArraysWithSlack) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::int32,
                            MLMultiArrayDataType::float64}) {
        const auto array = RozuriZivArrays::makeArray({2, 3, 5}, type);
        // Strides count elements, not bytes: a step in the first dimension skips 3 * 5 = 15
        // elements. The 30 elements take 60 bytes as float16 and 240 as float64, with the slack on
        // top, and the zero check below covers the slack as well.
        EXPECT_THAT(array->strides(), ElementsAre(15, 5, 1));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_GE(array->storageByteCount(), 30 * array->elementSize() + RozuriZivArrays::slackBytes);
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        EXPECT_TRUE(std::all_of(bytes, bytes + array->storageByteCount(), [](unsigned char b) { return b == 0; }));
    }
    // Other types take the runtime's own allocation.
    const auto bytes = RozuriZivArrays::makeArray({4}, MLMultiArrayDataType::int8);
    EXPECT_EQ(bytes->count(), 4);
    // A zero dimension is allowed and gives an array without elements.
    EXPECT_EQ(RozuriZivArrays::makeArray({0, 7}, MLMultiArrayDataType::float32)->count(), 0);
}

TEST(RozuriZivArrays, CopiesListsInAndReadsFloatsBack) {
    const std::vector<std::int32_t> ids{0, 4, 5, 0};
    const auto idArray = RozuriZivArrays::int32Array({1, 4}, ids);
    EXPECT_EQ(std::vector<std::int32_t>(idArray->dataAs<std::int32_t>(), idArray->dataAs<std::int32_t>() + 4), ids);

    // Chosen for what half precision does to them: 65504 is its largest finite value, 1e-8 is
    // below half its smallest step and becomes 0, and 3.1415926 becomes 3.140625. The float32 copy
    // must return them unchanged, the float16 copy only their rounded forms.
    const std::vector<float> values{0.5f, -2.0f, 65504.0f, 1e-8f, 3.1415926f, 0.0f};
    EXPECT_EQ(RozuriZivArrays::readFloats(*RozuriZivArrays::float32Array({2, 3}, values)), values);
    const auto half = RozuriZivArrays::float16Array({2, 3}, values);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    std::vector<float> rounded;
    for (const auto v : values) rounded.push_back(coreml::halfBitsToFloat(coreml::floatToHalfBits(v)));
    EXPECT_EQ(RozuriZivArrays::readFloats(*half), rounded);
    EXPECT_TRUE(RozuriZivArrays::readFloats(*RozuriZivArrays::makeArray({3, 0}, MLMultiArrayDataType::float32)).empty());
}

TEST(RozuriZivArrays, ConvertsArraysBetweenTypesWhateverTheirLayout) {
    std::vector<float> values(12);
    // The values -3 to 8 are small integers that a half holds exactly, so the round trip through
    // float16 can be compared without a tolerance.
    std::iota(values.begin(), values.end(), -3.0f);
    const auto single = RozuriZivArrays::float32Array({3, 4}, values);
    const auto half = RozuriZivArrays::float16Array({12}, *single);  // shapes may differ, counts agree
    EXPECT_EQ(RozuriZivArrays::readFloats(*half), values);
    EXPECT_EQ(RozuriZivArrays::readFloats(*RozuriZivArrays::float32Array({2, 6}, *half)), values);

    // A transposed view is not contiguous: its elements are read in its own row-major order.
    const auto transposed = MLMultiArray::view(*single, 0, {4, 3}, {1, 4});
    // Element (r, c) of the view lies at offset r + 4c, so its first row reads offsets 0, 4 and 8:
    // -3, 1, 5. A copy in storage order would begin -3, -2, -1 instead.
    const auto copied = RozuriZivArrays::float32Array({4, 3}, *transposed);
    EXPECT_THAT(RozuriZivArrays::readFloats(*copied),
                ElementsAre(-3, 1, 5, -2, 2, 6, -1, 3, 7, 0, 4, 8));
    EXPECT_EQ(RozuriZivArrays::readFloats(*transposed), RozuriZivArrays::readFloats(*copied));
    EXPECT_EQ(RozuriZivArrays::readFloats(*RozuriZivArrays::float16Array({4, 3}, *transposed)),
              RozuriZivArrays::readFloats(*copied));
    // Integer arrays go through numeric values.
    const auto ids = RozuriZivArrays::int32Array({3}, std::vector<std::int32_t>{7, -1, 40000});
    // Copying bits would turn -1 into a NaN, so the conversion has to go by value. 40000 also lies
    // beyond the 16-bit signed range.
    EXPECT_THAT(RozuriZivArrays::readFloats(*RozuriZivArrays::float32Array({3}, *ids)), ElementsAre(7, -1, 40000));
    EXPECT_THAT(RozuriZivArrays::readFloats(*ids), ElementsAre(7, -1, 40000));
}

TEST(RozuriZivArrays, SingletonDimensionsNeverBreakContiguity) {
    const auto storage = MLMultiArray::make({64}, MLMultiArrayDataType::float32);
    // A dimension of size 1 has only index 0, so its stride is never multiplied by anything else;
    // that is why 999, 77 and 0 do no harm. In the padded case the second row starts at 4 rather
    // than 3, leaving a gap of one element. An array with no elements counts as contiguous
    // whatever its strides.
    const struct {
        MLMultiArray::Shape shape;
        MLMultiArray::Shape strides;
        bool contiguous;
    } cases[] = {
        {{1, 4}, {4, 1}, true},
        {{1, 4}, {999, 1}, true},
        {{2, 1, 3}, {3, 77, 1}, true},
        {{4, 1}, {1, 0}, true},
        {{2, 3}, {4, 1}, false},  // padded rows
        {{3, 2}, {1, 3}, false},  // transposed
        {{0, 5}, {0, 1}, true},
    };
    for (const auto& c : cases) {
        const auto view = MLMultiArray::view(*storage, 0, c.shape, c.strides);
        EXPECT_EQ(RozuriZivArrays::isContiguous(*view), c.contiguous)
            << MLMultiArray::describeShape(c.shape) << " " << MLMultiArray::describeShape(c.strides);
    }
}

// The bulk conversions (F16C where the processor has it) against the scalar reference, for
// every half value both ways; rounding of floats between halves is checked on a sweep.
TEST(RozuriZivArrays, HalfConversionsAgreeWithTheScalarReferenceForEveryHalfValue) {
    std::vector<std::uint16_t> halves(65536);
    std::iota(halves.begin(), halves.end(), std::uint16_t{0});
    std::vector<float> widened(halves.size());
    std::vector<float> reference(halves.size());
    coreml::convertHalfToFloat(halves.data(), widened.data(), halves.size());
    coreml::convertHalfToFloatScalar(halves.data(), reference.data(), halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // NaNs need only stay NaNs, as their payload bits may differ. Everything else is compared
        // by bits, which also tells -0 from +0.
        if (std::isnan(reference[i])) {
            ASSERT_TRUE(std::isnan(widened[i])) << i;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[i]), std::bit_cast<std::uint32_t>(reference[i])) << i;
        }
    }
    // Every half value, and the floats halfway and a little beside each step, back to half.
    std::vector<float> floats(reference);
    // Going from float to half drops 13 mantissa bits, so neighbouring normal halves lie 0x2000
    // apart in float bits. The step of 0x1FFF is one less, so the dropped bits move by one each
    // round (0, 0x1FFF, 0x1FFE and so on) and pass through every remainder. Setting 0x1000 puts
    // the second float at or above the halfway point, and its minus sign covers negative input.
    // The range runs on through infinity into the NaNs.
    for (std::uint32_t bits = 0; bits < 0x80000000u; bits += 0x1FFFu) {
        floats.push_back(std::bit_cast<float>(bits));
        floats.push_back(-std::bit_cast<float>(bits | 0x1000u));
    }
    std::vector<std::uint16_t> narrowed(floats.size());
    std::vector<std::uint16_t> expected(floats.size());
    coreml::convertFloatToHalf(floats.data(), narrowed.data(), floats.size());
    coreml::convertFloatToHalfScalar(floats.data(), expected.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        // All exponent bits set with a nonzero mantissa means NaN. 0x7C00 alone is infinity and
        // must match exactly.
        const bool nan = (expected[i] & 0x7C00u) == 0x7C00u && (expected[i] & 0x3FFu) != 0;
        if (nan) {
            ASSERT_TRUE((narrowed[i] & 0x7C00u) == 0x7C00u && (narrowed[i] & 0x3FFu) != 0) << i;
        } else {
            ASSERT_EQ(narrowed[i], expected[i]) << i << " " << floats[i];
        }
    }
}

}  // namespace
}  // namespace sonwright

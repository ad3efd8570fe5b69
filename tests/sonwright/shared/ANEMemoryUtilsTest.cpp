/*
 * Checks how tensors are laid out, copied and viewed when their innermost dimension is padded to
 * whole tiles of 16 elements. The stride rule comes first, because the allocation test compares
 * array strides with it and later tests use the padded arrays as copy sources, destinations and
 * backing for views. Copies and the float16 conversion are judged by logical element order, with a
 * few raw reads to show where padding lies.
 */
#include "sonwright/shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ANEMemoryUtils;
using Kind = ANEMemoryUtils::ANEMemoryError::Kind;
using Shape = MLMultiArray::Shape;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;

namespace {

// The innermost size is rounded up to a multiple of 16, and each outer stride is the product of
// the sizes inside it: {2, 17} pads 17 to 32, so row 1 starts at element 32. A one-dimensional
// shape has no outer stride in which its padding could show.
TEST(ANEMemoryUtils, StrideRulePadsTheInnermostDimensionToWholeTiles) {
    struct Case {
        Shape shape, strides;
    };
    const std::vector<Case> cases = {
        {{10}, {1}},
        {{2, 17}, {32, 1}},
        {{2, 3, 16}, {48, 16, 1}},
        {{}, {}},
        {{1, 80, 3001}, {80 * 3008, 3008, 1}},
        {{4, 64}, {64, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides) << MLMultiArray::describeShape(c.shape);
    }
}

TEST(ANEMemoryUtils, ElementSizes) {
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
}

TEST(ANEMemoryUtils, AlignedArraysAllocateWholePaddedRowsInWhole64Bytes) {
    struct Case {
        Shape shape;
        MLMultiArrayDataType type;
        std::size_t bytes;
    };
    // Padded element count times element size, rounded up to 64: {2, 17} gives 2 × 32 × 4 = 256,
    // while {3} of float16 gives 16 × 2 = 32 and takes 64. The empty shape still gets storage.
    const std::vector<Case> cases = {
        {{2, 17}, MLMultiArrayDataType::float32, 256},
        {{3}, MLMultiArrayDataType::float16, 64},
        {{}, MLMultiArrayDataType::float32, 64},
        {{1, 640, 1}, MLMultiArrayDataType::float32, 640 * 16 * 4},
    };
    for (const auto& c : cases) {
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array->storageByteCount(), c.bytes) << MLMultiArray::describeShape(c.shape);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        // Runs over the whole storage, so the padding has to be zero as well.
        EXPECT_TRUE(std::all_of(bytes, bytes + c.bytes, [](unsigned char b) { return b == 0; }));
    }
}

TEST(ANEMemoryUtils, StrideAwareCopyMovesLogicalElementsBetweenLayouts) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    auto dense = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});
    ANEMemoryUtils::strideAwareCopy(*dense, *padded);
    EXPECT_EQ(valuesOf(*padded), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Row 1 starts at the padded stride, 16, so the 4 lands there. Index 3 is the first padding
    // element of row 0 and keeps its zero, because the copy writes logical elements alone.
    EXPECT_EQ(static_cast<float*>(padded->dataPointer())[16], 4.0f);
    EXPECT_EQ(static_cast<float*>(padded->dataPointer())[3], 0.0f);

    auto samePadding = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, false);
    ANEMemoryUtils::strideAwareCopy(*padded, *samePadding);
    EXPECT_EQ(valuesOf(*samePadding), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    auto back = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *back);
    EXPECT_EQ(valuesOf(*back), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(ANEMemoryUtils, StrideAwareCopyWithEqualStridesStaysInsideTheSmallerStorage) {
    // Same layout, but the destination is caller memory holding only the reachable elements.
    auto source = ANEMemoryUtils::createAlignedArray({2, 17}, MLMultiArrayDataType::float32, true);
    source->fill(3);
    // The last reachable element is 32 + 16 = 48, hence 49 floats, while the source stores 2 × 32
    // = 64. A copy by the source's size would write 15 floats past the vector.
    std::vector<float> exact(32 + 17, 0.0f);
    auto destination = MLMultiArray::wrap(exact.data(), {2, 17}, MLMultiArrayDataType::float32, {32, 1}, {},
                                          static_cast<std::int64_t>(exact.size()));
    ANEMemoryUtils::strideAwareCopy(*source, *destination);
    EXPECT_EQ(valuesOf(*destination), std::vector<double>(34, 3.0));
}

TEST(ANEMemoryUtils, StrideAwareCopyRefusesUnequalShapesAndTypes) {
    auto a = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    // Holds six elements just like a, so comparing element counts would not be enough to refuse
    // it.
    auto b = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    EXPECT_THAT([&] { ANEMemoryUtils::strideAwareCopy(*a, *b); },
                ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::invalidShape));
    EXPECT_THAT([&] { ANEMemoryUtils::strideAwareCopy(*a, *c); },
                ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::unsupportedDataType));
}

TEST(ANEMemoryUtils, ZeroCopyViewsAliasTheSourceWithinItsBounds) {
    auto source = ANEMemoryUtils::createAlignedArray({16}, MLMultiArrayDataType::float32, true);
    auto view = ANEMemoryUtils::createZeroCopyView(*source, 8, {8});
    view->setValue(0, 5);
    EXPECT_EQ(source->value(8).floatValue(), 5.0f);
    // Offset 8 plus 8 elements ends exactly at 16 and passes above; 9 + 8 = 17 is one too far. The
    // negative offset needs a check of its own, since -4 + 4 = 0 stays below the end.
    EXPECT_THAT([&] { ANEMemoryUtils::createZeroCopyView(*source, 9, {8}); },
                ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::invalidShape));
    EXPECT_THAT([&] { ANEMemoryUtils::createZeroCopyView(*source, -4, {4}); },
                ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::invalidShape));
    // Explicit strides count by the furthest element they reach: 2 × 4 with stride 8 reaches 11.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(*source, 4, {2, 4}, Shape{8, 1}));
    // From offset 4 the furthest element is 4 + 11 = 15, the last of the source; from offset 5 it
    // would be 16.
    EXPECT_THAT(
        [&] {
            ANEMemoryUtils::createZeroCopyView(*source, 5, {2, 4}, Shape{8, 1});
        },
        ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::invalidShape));
}

TEST(ANEMemoryUtils, AViewOutlivesItsSourceArraySafely) {
    std::shared_ptr<MLMultiArray> view;
    {
        auto source = ANEMemoryUtils::createAlignedArray({32}, MLMultiArrayDataType::float32, true);
        source->setValue(20, 7);
        // The view has to keep the storage alive by itself, as the source goes away at the closing
        // brace. Source element 20 is view element 20 - 16 = 4.
        view = ANEMemoryUtils::createZeroCopyView(*source, 16, {16});
    }
    EXPECT_EQ(view->value(4).floatValue(), 7.0f);  // under ASan a freed read would fail here
}

TEST(ANEMemoryUtils, ConvertToFloat16KeepsPaddedValuesInPlace) {
    auto input = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    // The index counts logical elements, so 3 means row 1, column 0. Multiples of 0.5 up to 3 are
    // exact in half precision, which allows comparing without a tolerance.
    for (int i = 0; i < 6; ++i) input->setValue(i, 0.5 * (i + 1));
    auto output = ANEMemoryUtils::convertToFloat16(*input);
    EXPECT_EQ(output->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(output->shape(), (Shape{2, 3}));
    EXPECT_EQ(valuesOf(*output), (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3}));
    EXPECT_THAT([&] { ANEMemoryUtils::convertToFloat16(*MLMultiArray::make({2}, MLMultiArrayDataType::int32)); },
                ThrowsKind<ANEMemoryUtils::ANEMemoryError>(Kind::unsupportedDataType));
}

TEST(ANEMemoryUtils, ErrorsCompareByKind) {
    EXPECT_EQ(ANEMemoryUtils::ANEMemoryError(Kind::invalidShape), ANEMemoryUtils::ANEMemoryError(Kind::invalidShape));
    EXPECT_FALSE(ANEMemoryUtils::ANEMemoryError(Kind::invalidShape) == ANEMemoryUtils::ANEMemoryError(Kind::allocationFailed));
}

}  // namespace

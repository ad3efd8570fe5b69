/*
 * Exercises MLMultiArray through its public calls: arrays are allocated, wrapped over a test's own
 * buffer or taken as views, then written and read back by logical index. Flat indices follow
 * row-major order whatever the strides, which is why one list of expected values can serve padded,
 * transposed and dense layouts alike. The wrapping tests keep the raw vector at hand to see which
 * slots a write reached and which it left alone. Refusals are told apart by error kind, not by
 * message. The last test pins the raw values, names and element sizes of the data types.
 */
#include "coreml/MLMultiArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLModelError;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;

namespace {

TEST(MLMultiArray, AllocatingCreationIsContiguousAlignedAndZeroFilled) {
    auto array = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
    EXPECT_EQ(array->shape(), (MLMultiArray::Shape{2, 3, 4}));
    // Strides count elements, not bytes: each is the product of the dimensions to its right, so
    // 3·4 = 12, then 4, then 1.
    EXPECT_EQ(array->strides(), (MLMultiArray::Shape{12, 4, 1}));
    EXPECT_EQ(array->count(), 24);
    EXPECT_TRUE(array->isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_GE(array->storageCount(), 24);
    EXPECT_EQ(valuesOf(*array), std::vector<double>(24, 0.0));
}

TEST(MLMultiArray, RankZeroHoldsOneElementAndZeroDimensionsHoldNone) {
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::int32);
    // With no dimensions the count is the empty product, 1, so flat index 0 is valid.
    EXPECT_EQ(scalar->count(), 1);
    scalar->setValue(0, 7);
    EXPECT_EQ(scalar->value(0).int64Value(), 7);
    auto empty = MLMultiArray::make({3, 0}, MLMultiArrayDataType::float32);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_EQ(MLMultiArray::requiredStorageCount({3, 0}, {0, 1}), 0);
}

TEST(MLMultiArray, ElementsAreAddressedThroughPaddedStrides) {
    // A 2 × 3 array whose rows are 16 elements apart, as the aligned allocator lays them out.
    std::vector<float> storage(32, -1.0f);
    // The empty last argument means no release action: the vector keeps its memory and has to
    // outlive the array.
    auto array = MLMultiArray::wrap(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {16, 1}, {});
    // Flat index i means row i / 3, column i % 3. Index 3 is therefore slot 1·16 + 0 = 16, not
    // slot 3.
    for (int i = 0; i < 6; ++i) array->setValue(i, i + 1);
    EXPECT_EQ(storage[0], 1.0f);
    EXPECT_EQ(storage[2], 3.0f);
    EXPECT_EQ(storage[3], -1.0f);  // padding untouched
    EXPECT_EQ(storage[16], 4.0f);
    EXPECT_EQ(storage[18], 6.0f);
    EXPECT_EQ(array->value({1, 2}).floatValue(), 6.0f);
    EXPECT_FALSE(array->isContiguous());
    // No storage count was passed, so it is derived from the layout: 1·16 + 2·1 = 18 is the last
    // slot, plus one. The vector's real length of 32 is unknown to the array.
    EXPECT_EQ(array->storageCount(), 19);  // the furthest reachable element is 18
}

TEST(MLMultiArray, FillSetsLogicalElementsAndLeavesPadding) {
    std::vector<std::int32_t> storage(8, 9);
    // Strides 4 and 2 place the four elements at slots 0, 2, 4 and 6, so there are gaps inside the
    // rows too. A fill that ran over the raw memory would overwrite the 9s.
    auto array = MLMultiArray::wrap(storage.data(), {2, 2}, MLMultiArrayDataType::int32, {4, 2}, {});
    array->fill(5);
    EXPECT_EQ(storage, (std::vector<std::int32_t>{5, 9, 5, 9, 5, 9, 5, 9}));
}

TEST(MLMultiArray, ReleaseActionRunsOnceWhenTheLastUserGoes) {
    int released = 0;
    std::vector<float> storage(16, 0.0f);
    std::shared_ptr<MLMultiArray> view;
    {
        auto array = MLMultiArray::wrap(storage.data(), {16}, MLMultiArrayDataType::float32, {1},
                                        [&](void* data) {
                                            // The action gets the pointer that was wrapped, even
                                            // though the last user is a view that starts eight
                                            // elements further on.
                                            EXPECT_EQ(data, storage.data());
                                            ++released;
                                        });
        // The view shares ownership of the storage, so the end of this block destroys the array
        // without releasing the memory.
        view = MLMultiArray::view(*array, 8, {8}, {1});
    }
    EXPECT_EQ(released, 0) << "the view keeps the storage alive";
    view->setValue(0, 1.0);
    EXPECT_EQ(storage[8], 1.0f);
    view.reset();
    EXPECT_EQ(released, 1);
}

TEST(MLMultiArray, RefusedLayoutsThrowAndKeepTheCallersMemory) {
    int released = 0;
    std::vector<float> storage(8);
    // Passed as the release action of every refused wrap below. It must not run: after a throw the
    // caller still owns the memory, and releasing it here would lead to a second release by its
    // owner.
    auto count = [&](void*) { ++released; };
    struct Case {
        MLMultiArray::Shape shape, strides;
        std::optional<std::int64_t> storageCount;
    };
    // Each layout is offered eight elements, so index 7 is the last allowed. The fourth case
    // reaches 1·5 + 3·1 = 8 and the fifth 2·3 + 2·1 = 8, each one too far.
    const std::vector<Case> cases = {
        {{2, 4}, {4}, 8},        // rank differs
        {{2, 4}, {-4, 1}, 8},    // negative stride
        {{-1, 4}, {4, 1}, 8},    // negative dimension
        {{2, 4}, {5, 1}, 8},     // reaches element 8
        {{3, 3}, {3, 1}, 8},     // reaches element 8
    };
    for (const auto& c : cases) {
        EXPECT_THAT(
            [&] {
                MLMultiArray::wrap(storage.data(), c.shape, MLMultiArrayDataType::float32, c.strides, count,
                                   c.storageCount);
            },
            ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray))
            << MLMultiArray::describeShape(c.shape);
    }
    EXPECT_EQ(released, 0);
    EXPECT_THAT([&] { MLMultiArray::wrap(nullptr, {2}, MLMultiArrayDataType::float32, {1}, {}); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
}

TEST(MLMultiArray, ViewsRejectNegativeOffsetsAndMeasureThroughTheirStrides) {
    auto source = MLMultiArray::make({16}, MLMultiArrayDataType::float32);
    EXPECT_EQ(MLMultiArray::view(*source, 8, {8}, {1})->count(), 8);
    // Offset 9 reaches 9 + 7 = 16, one past the last element, while offset 8 above ends exactly on
    // 15.
    EXPECT_THAT([&] { MLMultiArray::view(*source, 9, {8}, {1}); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
    // The far end of this view is only -1 + 3 = 2, so a check of the upper bound alone would let
    // it through.
    EXPECT_THAT([&] { MLMultiArray::view(*source, -1, {4}, {1}); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
    // A transposed 4 × 4 view reaches element 3·1 + 3·4 = 15: it fits at offset 0 only.
    EXPECT_NO_THROW(MLMultiArray::view(*source, 0, {4, 4}, {1, 4}));
    // The same layout moved by one reaches 1 + 15 = 16, so the offset has to be added before the
    // bound is checked.
    EXPECT_THAT(
        [&] {
            MLMultiArray::view(*source, 1, {4, 4}, {1, 4});
        },
        ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
}

TEST(MLMultiArray, OutOfRangeIndicesThrow) {
    auto array = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { array->value(6); }, ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
    EXPECT_THAT([&] { array->value(-1); }, ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
    // Each index is checked against its own dimension. Flattened first, {0, 3} would give 0·3 + 3
    // = 3, a valid slot belonging to the next row.
    EXPECT_THAT([&] { array->value({0, 3}); }, ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
    EXPECT_THAT([&] { array->value({0}); }, ThrowsKind<MLModelError>(MLModelError::Kind::invalidArray));
}

TEST(MLMultiArray, ElementWritesConvertBetweenTypes) {
    struct Case {
        MLMultiArrayDataType type;
        coreml::Number written;
        double read;
    };
    // Integer types truncate toward zero, clamp to their range and turn NaN into 0; boolean stores
    // 1 for 42. For the half 2049.0000001, the neighbours are 2048 and 2050: going through a float
    // would give exactly 2049, and the tie would then go to the even side, 2048.
    const std::vector<Case> cases = {
        {MLMultiArrayDataType::float16, 1.0 / 3.0, 0.333251953125},
        {MLMultiArrayDataType::float16, 70000.0, std::numeric_limits<double>::infinity()},
        // Rounded once from the double: through a float, each would land on a halfway point
        // (or past the largest half) first.
        {MLMultiArrayDataType::float16, 2049.0000001, 2050},
        {MLMultiArrayDataType::float16, -0x1.0000001p-25, -0x1p-24},
        {MLMultiArrayDataType::float16, 65519.999, 65504},
        // An integer past 2^53, rounded once from the integer (2^60 + 2^36 is halfway).
        {MLMultiArrayDataType::float32, (std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1, 0x1.000002p60},
        {MLMultiArrayDataType::int32, -3.7, -3},
        {MLMultiArrayDataType::int32, 1e12, 2147483647},
        {MLMultiArrayDataType::int32, std::numeric_limits<double>::quiet_NaN(), 0},
        {MLMultiArrayDataType::int8, 300, 127},
        {MLMultiArrayDataType::uint8, -5, 0},
        {MLMultiArrayDataType::boolean, 42, 1},
        {MLMultiArrayDataType::float64, 0.1, 0.1},
        {MLMultiArrayDataType::int64, std::int64_t{1} << 60, static_cast<double>(std::int64_t{1} << 60)},
    };
    for (const auto& c : cases) {
        auto array = MLMultiArray::make({1}, c.type);
        array->setValue(0, c.written);
        // Exact comparison works because every stored value here is also exactly representable as
        // a double.
        EXPECT_EQ(array->value(0).doubleValue(), c.read) << coreml::dataTypeName(c.type);
    }
}

TEST(MLMultiArray, TypedStorageAccessChecksTheType) {
    auto array = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
    array->setValue(2, 1.5);
    EXPECT_EQ(array->dataAs<coreml::Float16>()[2].toFloat(), 1.5f);
    // Reading float16 storage as float would merge neighbouring halves and run past the end, so
    // the type is checked before a pointer is handed out.
    EXPECT_THAT([&] { array->dataAs<float>(); }, ThrowsKind<MLModelError>(MLModelError::Kind::mistypedInput));
}

TEST(MLMultiArray, CopyElementsFollowsLogicalOrderAcrossLayoutsShapesAndTypes) {
    auto source = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});
    std::vector<coreml::Float16> padded(32, coreml::Float16::fromFloat(-1.0f));
    auto destination = MLMultiArray::wrap(padded.data(), {2, 3}, MLMultiArrayDataType::float16, {16, 1}, {});
    MLMultiArray::copyElements(*source, *destination);
    EXPECT_EQ(valuesOf(*destination), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(padded[3].toFloat(), -1.0f);

    auto reshaped = MLMultiArray::make({3, 2}, MLMultiArrayDataType::int32);
    // Only the element counts have to agree. Elements pair up by flat index, so (1, 0) of the 2 ×
    // 3 source, index 3, lands at (1, 1) of the 3 × 2 destination.
    MLMultiArray::copyElements(*destination, *reshaped);
    EXPECT_EQ(valuesOf(*reshaped), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // The array made here is a temporary that dies at the end of the statement; the view alone
    // keeps its storage alive. Strides {1, 3} send logical indices 0 to 5 to slots 0, 3, 1, 4, 2,
    // 5.
    auto transposed = MLMultiArray::view(*MLMultiArray::make({6}, MLMultiArrayDataType::float32), 0, {3, 2}, {1, 3});
    MLMultiArray::copyElements(*source, *transposed);
    EXPECT_EQ(valuesOf(*transposed), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    auto smaller = MLMultiArray::make({5}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { MLMultiArray::copyElements(*source, *smaller); },
                ThrowsKind<MLModelError>(MLModelError::Kind::shapeMismatch));
}

TEST(MLMultiArray, CopiesAreContiguousAndMayChangeType) {
    std::vector<float> storage(32, 0.0f);
    auto padded = MLMultiArray::wrap(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {16, 1}, {});
    // Writes -2.5 to 2.5 in steps of one, so the int32 copy below has fractions of both signs to
    // drop: -0.5 and 0.5 both become 0, and -2.5 becomes -2, where rounding down would give -3.
    for (int i = 0; i < 6; ++i) padded->setValue(i, i - 2.5);
    auto same = MLMultiArray::makeCopy(*padded);
    EXPECT_TRUE(same->isContiguous());
    EXPECT_EQ(valuesOf(*same), valuesOf(*padded));
    auto integers = MLMultiArray::makeCopy(*padded, MLMultiArrayDataType::int32);
    EXPECT_EQ(valuesOf(*integers), (std::vector<double>{-2, -1, 0, 0, 1, 2}));
    EXPECT_NE(same->dataPointer(), padded->dataPointer());
}

TEST(MLMultiArray, HighRankArraysCopyThroughTheirStrides) {
    // Rank 10: more outer axes than the copy loop keeps on the stack.
    MLMultiArray::Shape shape(10, 2);
    auto dense = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    // Ten dimensions of 2 make 1024 elements, and a float holds 0 to 1023 exactly, so each element
    // identifies its own position.
    for (std::int64_t i = 0; i < dense->count(); ++i) dense->setValue(i, i);
    MLMultiArray::Shape strides = MLMultiArray::contiguousStrides(shape);
    // Doubling turns strides 512 … 1 into 1024 … 2, so even the innermost axis has gaps and no row
    // can be copied as one block.
    for (auto& s : strides) s *= 2;  // every other element
    auto sparse = MLMultiArray::make(shape, MLMultiArrayDataType::float32, strides);
    MLMultiArray::copyElements(*dense, *sparse);
    EXPECT_EQ(valuesOf(*sparse), valuesOf(*dense));
    EXPECT_EQ(sparse->value(1023).int64Value(), 1023);
}

TEST(MLMultiArrayDataType, RawValuesAndNamesRoundTrip) {
    // The numbers are spelled out because the round trip below would still pass if the values were
    // renumbered consistently.
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::float32), 65568);
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::float16), 65552);
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::float64), 65600);
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::int32), 131104);
    for (auto type : coreml::allDataTypes) {
        EXPECT_EQ(coreml::dataTypeFromRawValue(coreml::rawValue(type)), type);
        EXPECT_EQ(coreml::dataTypeFromName(coreml::dataTypeName(type)), type);
    }
    // An unknown raw value gives an empty optional and does not throw, so callers have to test the
    // result.
    EXPECT_EQ(coreml::dataTypeFromRawValue(12345), std::nullopt);
    EXPECT_EQ(coreml::elementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(coreml::elementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(coreml::elementSize(MLMultiArrayDataType::boolean), 1u);
}

}  // namespace

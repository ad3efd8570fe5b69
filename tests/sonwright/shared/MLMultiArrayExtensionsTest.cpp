/*
 * Exercises the free functions that fill, copy, read and build multi-dimensional arrays, plus the
 * prediction wrapper. The common thread is that elements are addressed in logical row-major order,
 * whatever the strides, so padded and contiguous arrays must give the same values. Element types
 * convert on the way, and sizes that do not fit are refused with an exception or an empty
 * optional. Most checks flatten an array to doubles and compare it with a literal list.
 */
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/MLModelExtensions.hpp"
#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;

namespace {

TEST(ResetData, ZeroClearsEveryTypeAndOtherValuesConvert) {
    for (auto type : coreml::allDataTypes) {
        // Starting from ones makes the clearing visible, as a new array could already be zero.
        auto array = arrayOf({2, 3}, {1, 1, 1, 1, 1, 1}, type);
        sonwright::resetData(*array, 0);
        EXPECT_EQ(valuesOf(*array), std::vector<double>(6, 0.0)) << coreml::dataTypeName(type);
    }
    auto half = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
    sonwright::resetData(*half, 1.5);
    EXPECT_EQ(valuesOf(*half), std::vector<double>(4, 1.5));
    auto integers = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    // Conversion to an integer type truncates: 2.9 is stored as 2, not rounded to 3.
    sonwright::resetData(*integers, 2.9);
    EXPECT_EQ(valuesOf(*integers), std::vector<double>(3, 2));
}

TEST(ResetData, PaddedArraysKeepTheirPadding) {
    auto padded = sonwright::ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    sonwright::resetData(*padded, 1.5);
    EXPECT_EQ(valuesOf(*padded), std::vector<double>(6, 1.5));
    const float* storage = static_cast<const float*>(padded->dataPointer());
    // Row 0 fills storage 0 to 2, so indexes 3 and 15 are padding before row 1. A plain fill over
    // the whole buffer would put 1.5 there.
    EXPECT_EQ(storage[3], 0.0f);
    EXPECT_EQ(storage[15], 0.0f);
}

TEST(CopyData, CopiesLogicalElementsAcrossShapesAndLayouts) {
    auto source = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});
    // The shapes differ but both hold six elements, and the copy goes by position in the flattened
    // order. It is not a transpose, which would give 1, 4, 2, 5, 3, 6.
    auto transposedShape = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    sonwright::copyData(*transposedShape, *source);
    EXPECT_EQ(valuesOf(*transposedShape), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    auto padded = sonwright::ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    sonwright::copyData(*padded, *source);
    EXPECT_EQ(valuesOf(*padded), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // The destination's size sets how much is copied. Its fourth value is row 1, column 0 of the
    // padded source, so the copy has to step over the padding, and it turns floats into int32 as
    // well.
    auto prefix = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    sonwright::copyData(*prefix, *padded);
    EXPECT_EQ(valuesOf(*prefix), (std::vector<double>{1, 2, 3, 4}));
}

TEST(CopyData, RefusesASmallerSource) {
    // Six elements are wanted and five are there, so the copy throws instead of filling part of
    // the destination.
    auto destination = MLMultiArray::make({6}, MLMultiArrayDataType::float32);
    auto source = MLMultiArray::make({5}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { sonwright::copyData(*destination, *source); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::shapeMismatch));
}

TEST(ReadFloats, ReadsTheLeadingLogicalElementsOfAnyTypeAndLayout) {
    const std::vector<double> values{1, 2.5, -3, 4, 5, 6};
    auto contiguous = arrayOf({2, 3}, values);
    // With strides {16, 1} the second row starts at offset 16, not 3.
    auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {16, 1});
    auto half = arrayOf({2, 3}, values, MLMultiArrayDataType::float16);
    auto integers = arrayOf({6}, {1, 2, -3, 4, 5, 6}, MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < 6; ++i) padded->setValue(i, values[static_cast<std::size_t>(i)]);
    for (const auto& array : {contiguous, padded, half}) {
        // Four values reach one element into the second row, so reading the padded array straight
        // through would return padding as the last one.
        std::vector<float> read(4);
        sonwright::readFloats(*array, read);
        EXPECT_EQ(read, (std::vector<float>{1, 2.5f, -3, 4})) << array->description();
    }
    std::vector<float> all(6);
    sonwright::readFloats(*integers, all);
    EXPECT_EQ(all, (std::vector<float>{1, 2, -3, 4, 5, 6}));

    // The nines act as a marker: if they survive the failed read, the size was checked before
    // anything was written.
    std::vector<float> tooMany(7, 9.0f);
    try {
        sonwright::readFloats(*contiguous, tooMany);
        ADD_FAILURE() << "read 7 values from 6";
    } catch (const coreml::MLModelError& error) {
        EXPECT_EQ(error.kind(), coreml::MLModelError::Kind::shapeMismatch);
    }
    EXPECT_EQ(tooMany, std::vector<float>(7, 9.0f));
}

TEST(ReadAllFloats, ReadsEveryElementOfAnyType) {
    EXPECT_EQ(sonwright::readAllFloats(*arrayOf({2, 2}, {1, -2, 3.5, 4}, MLMultiArrayDataType::float16)),
              (std::vector<float>{1, -2, 3.5f, 4}));
    // A zero dimension gives an empty vector, not an error.
    EXPECT_TRUE(sonwright::readAllFloats(*MLMultiArray::make({0}, MLMultiArrayDataType::int32)).empty());
}

TEST(CheckedElementCount, CountsValidShapesAndRefusesNegativeOrOverflowingOnes) {
    constexpr auto big = std::int64_t{1} << 32;
    // An empty shape counts as one element, a scalar. With big = 2^32, big * (2^31 - 1) is 2^63 -
    // 2^32 and still fits in 64 signed bits, while big * big is 2^64 and does not. A negative
    // dimension is refused even beside a zero, where the product alone would look harmless.
    const struct {
        std::vector<std::int64_t> shape;
        std::optional<std::int64_t> count;
    } cases[] = {
        {{}, 1},
        {{1, 2, 3}, 6},
        {{4, 0, 7}, 0},
        {{big, big / 2 - 1}, big * (big / 2 - 1)},
        {{-1}, std::nullopt},
        {{0, -3}, std::nullopt},
        {{big, big}, std::nullopt},
        {{std::numeric_limits<std::int64_t>::max(), 2}, std::nullopt},
    };
    for (const auto& [shape, count] : cases) {
        EXPECT_EQ(sonwright::checkedElementCount(shape), count) << MLMultiArray::describeShape(shape);
    }
}

TEST(MakeArrayHolding, FillsAContiguousArrayAndRefusesValuesThatDoNotFillIt) {
    const std::vector<float> floats{1.5f, -2, 3, 4, 5, 6};
    const auto array = sonwright::makeArrayHolding(std::span<const float>(floats), {2, 3});
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(valuesOf(*array), (std::vector<double>{1.5, -2, 3, 4, 5, 6}));
    const std::vector<std::int32_t> integers{7, -8};
    const auto ints = sonwright::makeArrayHolding(std::span<const std::int32_t>(integers), {2});
    EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(valuesOf(*ints), (std::vector<double>{7, -8}));
    EXPECT_THROW(sonwright::makeArrayHolding(std::span<const float>(floats), {5}), std::invalid_argument);
    // The product of -1 and -2 is 2, which equals the number of values, so comparing counts alone
    // would let this shape through. The sign of each dimension has to be checked too.
    EXPECT_THROW(sonwright::makeArrayHolding(std::span<const std::int32_t>(integers), {-1, -2}), std::invalid_argument);
}

TEST(PrefetchToNeuralEngine, TouchesBothEndsAndLeavesEmptyArraysAlone) {
    auto array = arrayOf({3}, {1, 2, 3});
    sonwright::prefetchToNeuralEngine(*array);
    EXPECT_EQ(valuesOf(*array), (std::vector<double>{1, 2, 3}));
    // An array without elements has no first or last one to touch, so the call must return without
    // reading memory.
    auto empty = MLMultiArray::make({0}, MLMultiArrayDataType::float32);
    EXPECT_NO_THROW(sonwright::prefetchToNeuralEngine(*empty));
}

TEST(CompatPrediction, ReturnsTheModelsPrediction) {
    coreml::MLModelDescription description;
    description.inputs = {testsupport::arrayFeature("x", {1})};
    description.outputs = {testsupport::arrayFeature("y", {1})};
    // The model hands its input array straight back, which lets the test recognise the result by
    // identity.
    auto model = testsupport::makeFunctionModel(description, [](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        return coreml::MLDictionaryFeatureProvider::Dictionary{{"y", inputs.multiArray("x")}};
    });
    auto x = arrayOf({1}, {4});
    auto outputs = sonwright::compatPrediction(*model, coreml::MLDictionaryFeatureProvider{{"x", x}});
    // This compares the array handles, not their contents, so the wrapper must pass the model's
    // output on without copying it.
    EXPECT_EQ(outputs->multiArray("y"), x);
    // With no "x" supplied the failure reaches the caller as a model error.
    EXPECT_THROW(sonwright::compatPrediction(*model, coreml::MLDictionaryFeatureProvider{}), coreml::MLModelError);
}

}  // namespace

/*
 * Tests finding the index of the largest value, in two forms. argmaxPerFrame works on rows of
 * logits, given as raw float or half buffers or as a model array, and returns one index per
 * requested frame after checking that the reads fit the storage. argmax takes a whole array or
 * buffer and returns a single logical index. In both, the lowest index wins a tie; the whole-array
 * form is also held to ignoring NaN and to matching a simple scan on long input.
 */
#include "sonwright/asr/shared/LogitsArgmax.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "coreml/Float16.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::ASRError;
using sonwright::LogitsArgmax;
using testsupport::ThrowsKind;

namespace {

// Three frames of four values. The first ties at indices 1 and 3 and the last at 0 and 3, so the
// expected answers 1, 0, 0 also depend on the lowest index winning.
const std::vector<float> kRows{0, 2, 1, 2, /**/ 5, 0, 0, 0, /**/ -1, -3, -2, -1};

// Returns the raw half-precision bits. The small whole numbers in kRows survive the narrowing
// exactly, so their ties remain ties.
std::vector<std::uint16_t> toHalf(const std::vector<float>& values) {
    std::vector<std::uint16_t> half(values.size());
    coreml::convertFloatToHalf(values.data(), half.data(), values.size());
    return half;
}

}  // namespace

TEST(LogitsArgmax, PicksLargestLogitPerFrameWithTiesToLowestIndex) {
    // The numbers after the buffer are vocabulary size, row stride and frame count, in that order.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(kRows, 4, 4, 3), (std::vector<std::int64_t>{1, 0, 0}));
}

TEST(LogitsArgmax, HalfPrecisionGivesTheSameIndices) {
    EXPECT_EQ(LogitsArgmax::argmaxPerFrameHalf(toHalf(kRows), 4, 4, 3), (std::vector<std::int64_t>{1, 0, 0}));
}

TEST(LogitsArgmax, ComparesSignedValuesNotMagnitudes) {
    // -9 has the greatest magnitude but is the smallest value, so index 1 must win.
    const std::vector<float> row{-9, 1, 0.5f};
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(row, 3, 3, 1), (std::vector<std::int64_t>{1}));
}

TEST(LogitsArgmax, DecodesOnlyTheRequestedFramesAndHonoursPaddedRows) {
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(kRows, 4, 4, 2), (std::vector<std::int64_t>{1, 0}));
    // Vocabulary of 3 in rows of stride 4: the padding element (2, then 0) is never read.
    const std::vector<float> padded{0, 1, 0, 99, /**/ 3, 0, 0, 99};
    // Each row's 99 would win at index 3 if the scan ran over the whole stride instead of the
    // vocabulary.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(padded, 3, 4, 2), (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(kRows, 4, 4, 0).empty());
}

TEST(LogitsArgmax, RefusesReadsPastTheStorage) {
    // Four frames of four need 16 values, but kRows holds 12.
    EXPECT_THAT([] { LogitsArgmax::argmaxPerFrame(kRows, 4, 4, 4); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    // A vocabulary wider than the stride makes the last frame end at 2 * 4 + 5 = 13, one past the
    // 12 values.
    EXPECT_THAT([] { LogitsArgmax::argmaxPerFrame(kRows, 5, 4, 3); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    EXPECT_THAT([] { LogitsArgmax::argmaxPerFrame(kRows, 4, 4, -1); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    // The start of the third frame, twice this stride, does not fit in 64 bits, so the bounds
    // check must not rest on a product that has overflowed.
    EXPECT_THAT([] { LogitsArgmax::argmaxPerFrame(kRows, 4, std::numeric_limits<std::int64_t>::max(), 3); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    // The half-precision entry point needs the same check: 2 * 5 + 4 = 14 exceeds 12.
    EXPECT_THAT([] { LogitsArgmax::argmaxPerFrameHalf(toHalf(kRows), 4, 5, 3); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
}

TEST(LogitsArgmax, ReadsModelArraysOfBothFloatTypes) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        auto logits = MLMultiArray::make({1, 3, 4}, type);
        for (std::int64_t i = 0; i < 12; ++i) logits->setValue(i, kRows[static_cast<std::size_t>(i)]);
        // The frame count may be smaller than the array's own, as the next call shows by asking
        // for one frame out of three.
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits, 3), (std::vector<std::int64_t>{1, 0, 0}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits, 1), (std::vector<std::int64_t>{1}));
    }
    // Padded rows: a [1, 2, 3] array whose frames lie 16 elements apart.
    auto padded = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float32, {32, 16, 1});
    // These two values land at storage offsets 2 and 16 + 1 = 17. A reader that took the rows as
    // tightly packed would look for the second frame at offsets 3 to 5 and miss it.
    padded->setValue({0, 0, 2}, 1.0f);
    padded->setValue({0, 1, 1}, 1.0f);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*padded, 2), (std::vector<std::int64_t>{2, 1}));
}

TEST(LogitsArgmax, RefusesModelArraysItCannotRead) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    // Per-frame scanning needs a rank-3 float array. An int32 array is refused here, although the
    // whole-array argmax accepts one.
    const auto ints = MLMultiArray::make({1, 3, 4}, MLMultiArrayDataType::int32);
    const auto flat = MLMultiArray::make({3, 4}, MLMultiArrayDataType::float32);
    const auto logits = MLMultiArray::make({1, 3, 4}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { LogitsArgmax::argmaxPerFrame(*ints, 3); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    EXPECT_THAT([&] { LogitsArgmax::argmaxPerFrame(*flat, 3); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    // The array has three frames, so asking for a fourth must throw rather than be cut down to
    // three.
    EXPECT_THAT([&] { LogitsArgmax::argmaxPerFrame(*logits, 4); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    EXPECT_THAT([&] { LogitsArgmax::argmaxPerFrame(*logits, -1); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
}

TEST(LogitsArgmax, WholeArrayTakesTheFirstMaximumAndNeverANaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // When nothing beats negative infinity, as in a row of NaNs or of -inf, the answer falls back
    // to index 0. In the last case -1e30 is beyond the half-precision range, but infinity at index
    // 2 wins in either type.
    const std::vector<std::pair<std::vector<double>, std::int64_t>> cases = {
        {{0, 3, 1, 3}, 1}, {{nan, -5, -1}, 2}, {{nan, nan}, 0}, {{-inf, -inf}, 0}, {{-1e30, -3.4e38, inf}, 2},
    };
    for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float16}) {
        for (const auto& [values, expected] : cases) {
            auto array = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, type);
            for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<std::int64_t>(i), values[i]);
            EXPECT_EQ(LogitsArgmax::argmax(*array), expected);
        }
    }
    // An empty array also gives 0, so a caller cannot take the result as proof that an element
    // exists.
    EXPECT_EQ(LogitsArgmax::argmax(*coreml::MLMultiArray::make({1, 0}, coreml::MLMultiArrayDataType::float32)), 0);
    const float row[] = {nan, 2, 2};
    EXPECT_EQ(LogitsArgmax::argmax(row, 3), 1);
}

TEST(LogitsArgmax, WholeArrayFollowsLogicalOrderThroughStridesAndOtherTypes) {
    // Logical [2, 2] over padded rows: elements 0 1 | 2 3 at offsets 0 1 | 3 4; offset 2 is
    // padding holding the largest value, never read.
    auto padded = coreml::MLMultiArray::make({2, 2}, coreml::MLMultiArrayDataType::float32, {3, 1});
    padded->dataAs<float>()[2] = 100;
    // The two 7s tie at logical indices 2 and 3, stored at offsets 3 and 4. The result 2 is
    // therefore a logical index, not a storage offset.
    padded->setValue({1, 0}, 7);
    padded->setValue({1, 1}, 7);
    EXPECT_EQ(LogitsArgmax::argmax(*padded), 2);
    auto integers = coreml::MLMultiArray::make({4}, coreml::MLMultiArrayDataType::int32);
    integers->setValue(3, 9);
    EXPECT_EQ(LogitsArgmax::argmax(*integers), 3);
}

// Long rows take the vector scan: the same answers as a plain first-maximum scan wherever the
// maximum, its ties, NaNs and infinities lie, the tail after the last whole vector included.
TEST(LogitsArgmax, LongRowsAgreeWithAPlainScan) {
    // The reference for the comparison. The strict > keeps the first of equal values and is false
    // for NaN, and starting from index 0 at -inf gives 0 when no value is greater.
    const auto plain = [](const std::vector<float>& values) {
        std::int64_t best = 0;
        float bestValue = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] > bestValue) {
                bestValue = values[i];
                best = static_cast<std::int64_t>(i);
            }
        }
        return best;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 1,025 is one more than a power of two, so whole vectors of two or more lanes, in any
    // power-of-two width, leave one element for the tail.
    for (const std::size_t size : {64u, 100u, 1'025u, 16'384u}) {
        std::vector<float> base(size);
        // Sine values stay within -1 and 1, so the 5.0 planted below is a clear maximum.
        for (std::size_t i = 0; i < size; ++i) base[i] = std::sin(static_cast<float>(i) * 0.37f);
        std::vector<std::vector<float>> rows;
        // For the first two positions the tie added at size / 2 comes later and must lose; for
        // size - 1 it comes earlier and must win. At size 64 the positions are 0, 21 and 63
        // against 32.
        for (const std::size_t at : {std::size_t{0}, size / 3, size - 1}) {
            auto row = base;
            row[at] = 5.0f;
            rows.push_back(row);
            row[size / 2] = 5.0f;  // a tie, before or after
            rows.push_back(row);
        }
        auto withNaN = base;
        withNaN[3] = nan;
        withNaN[size - 2] = nan;
        rows.push_back(withNaN);
        rows.push_back(std::vector<float>(size, nan));
        rows.push_back(std::vector<float>(size, -inf));
        // The one value above -inf is the last element, so a scan that skips the tail would answer
        // 0.
        auto lateInfinity = std::vector<float>(size, -inf);
        lateInfinity[size - 1] = inf;
        rows.push_back(lateInfinity);
        auto zeros = std::vector<float>(size, 0.0f);
        // -0 and +0 compare equal, so this is a tie across the whole row and index 0 stands.
        zeros[1] = -0.0f;
        rows.push_back(zeros);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(LogitsArgmax::argmax(rows[r].data(), static_cast<std::int64_t>(size)), plain(rows[r]))
                << size << " values, row " << r;
        }
    }
}

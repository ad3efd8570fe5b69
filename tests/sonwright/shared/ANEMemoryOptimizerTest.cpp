/*
 * Covers the handling of model arrays: a pool of reusable buffers, copies into arrays, aligned
 * allocation and views that share storage. The pool holds one array per name and returns it as
 * long as shape and type match, otherwise it puts a new one in its place. Failures surface as
 * DiarizerError with a kind that the tests check. Each test creates its own optimizer, so no pool
 * carries over; the last one shares a single optimizer between four threads.
 */
#include "sonwright/shared/ANEMemoryOptimizer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sonwright/shared/DiarizerError.hpp"
#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ANEMemoryOptimizer;
using sonwright::DiarizerError;
using testsupport::ThrowsKind;
using testsupport::valuesOf;

namespace {

TEST(ANEMemoryOptimizer, PoolHandsOutTheSameArrayUntilTheShapeOrTypeChanges) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("input", {1, 100}, MLMultiArrayDataType::float32);
    // Marks the array, so that the next request shows whether the contents survive. They do, so a
    // caller that reuses a buffer must overwrite it.
    first->setValue(0, 9);
    auto again = optimizer.getPooledBuffer("input", {1, 100}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(0).floatValue(), 9.0f) << "not cleared";

    auto reshaped = optimizer.getPooledBuffer("input", {1, 200}, MLMultiArrayDataType::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->value(0).floatValue(), 0.0f);
    EXPECT_NE(optimizer.getPooledBuffer("input", {1, 200}, MLMultiArrayDataType::float16), reshaped);
    // Three different arrays were handed out under "input", yet one entry remains: a new shape or
    // type replaces the old array.
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);

    optimizer.initializePooledBuffer("other", {4}, MLMultiArrayDataType::int32);
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, FailedAllocationsAreReportedAndLeaveThePool) {
    ANEMemoryOptimizer optimizer;
    auto kept = optimizer.getPooledBuffer("k", {4}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { optimizer.getPooledBuffer("k", {-1}, MLMultiArrayDataType::float32); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::memoryAllocationFailed));
    EXPECT_THAT(
        [&] {
            // 2^62 times 4 is 2^64 elements, which does not fit into 64 bits. A size calculation
            // that wrapped would arrive at 0 and seem harmless.
            optimizer.createAlignedArray({std::int64_t{1} << 62, 4}, MLMultiArrayDataType::float32);
        },
        ThrowsKind<DiarizerError>(DiarizerError::Kind::memoryAllocationFailed));
    // The failed request used the same name, so getting the old array back shows that the entry is
    // replaced only once a new allocation has succeeded.
    EXPECT_EQ(optimizer.getPooledBuffer("k", {4}, MLMultiArrayDataType::float32), kept);
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesFromTheOffsetAndPadsTheRest) {
    ANEMemoryOptimizer optimizer;
    auto destination = MLMultiArray::make({10}, MLMultiArrayDataType::float32);
    // Filling with -1 separates places that were left alone from places padded with 0.
    destination->fill(-1);
    const std::vector<float> five = {1, 2, 3, 4, 5};
    optimizer.optimizedCopy(five, *destination, 3, true);
    // Positions 0 to 2 lie before the offset and keep -1, 3 to 7 take the five values, and 8 and 9
    // are padded.
    EXPECT_EQ(valuesOf(*destination), (std::vector<double>{-1, -1, -1, 1, 2, 3, 4, 5, 0, 0}));

    std::vector<float> twenty(20);
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<float>(i + 10);
    destination->fill(-1);
    // From offset 3 there is room for 10 - 3 = 7 values, so 10 to 16 are copied and the other 13
    // are dropped without an error.
    optimizer.optimizedCopy(twenty, *destination, 3, false);
    EXPECT_EQ(valuesOf(*destination), (std::vector<double>{-1, -1, -1, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(ANEMemoryOptimizer, OptimizedCopyIntoAPaddedArrayFillsLogicalPositions) {
    ANEMemoryOptimizer optimizer;
    auto destination = optimizer.createAlignedArray({2, 3}, MLMultiArrayDataType::float32);
    const std::vector<float> values = {1, 2, 3, 4};
    optimizer.optimizedCopy(values, *destination, 1, true);
    // The offset counts logical elements: 1 and 2 finish the first row, 3 and 4 begin the second,
    // and the last place is padded. Where alignment leaves gaps between rows, one straight memory
    // copy would put values into them.
    EXPECT_EQ(valuesOf(*destination), (std::vector<double>{0, 1, 2, 3, 4, 0}));
}

TEST(ANEMemoryOptimizer, OptimizedCopyIgnoresOtherTypesAndRefusesOffsetsPastTheEnd) {
    ANEMemoryOptimizer optimizer;
    auto integers = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    const std::vector<float> values = {1, 2};
    // A destination that is not float32 raises no error here, and the values 1 and 2 do not
    // arrive.
    optimizer.optimizedCopy(values, *integers, 0, true);
    EXPECT_EQ(valuesOf(*integers), (std::vector<double>{0, 0, 0, 0}));
    auto floats = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { optimizer.optimizedCopy(values, *floats, 5, false); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::invalidArrayBounds));
    EXPECT_THAT([&] { optimizer.optimizedCopy(values, *floats, -1, false); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::invalidArrayBounds));
    // Offset 4 equals the element count and is still valid, with no room left; 5 is the first one
    // refused.
    EXPECT_NO_THROW(optimizer.optimizedCopy(values, *floats, 4, true));  // copies nothing
}

TEST(ANEMemoryOptimizer, ZeroCopyViewsFailWithTheDiarizerError) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({16}, MLMultiArrayDataType::float32);
    // Offset 8 plus 8 elements ends exactly at 16. Offset 9 would need 17 and is refused.
    EXPECT_EQ(optimizer.createZeroCopyView(*source, {8}, 8)->count(), 8);
    EXPECT_THAT([&] { optimizer.createZeroCopyView(*source, {8}, 9); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::invalidArrayBounds));
    EXPECT_THAT([&] { optimizer.createZeroCopyView(*source, {8}, -1); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::invalidArrayBounds));
}

TEST(ANEMemoryOptimizer, ConcurrentPoolUseHandsEveryCallerThePooledArray) {
    ANEMemoryOptimizer optimizer;
    auto expected = optimizer.getPooledBuffer("shared", {1, 64}, MLMultiArrayDataType::float32);
    // One slot per thread, so the workers count without sharing an element and need no lock.
    std::vector<int> mismatches(4, 0);
    {
        // The jthreads join when this block closes, which makes it valid to read the counters and
        // the pool size afterwards.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < 200; ++r) {
                    if (optimizer.getPooledBuffer("shared", {1, 64}, MLMultiArrayDataType::float32) != expected) ++mismatches[t];
                    // The width cycles through 16, 17 and 18, so each round replaces this thread's
                    // entry while the others look up "shared".
                    optimizer.getPooledBuffer("own" + std::to_string(t), {1, 16 + r % 3}, MLMultiArrayDataType::float32);
                }
            });
        }
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    // "shared" plus "own0" to "own3"; the repeated replacements add no entries.
    EXPECT_EQ(optimizer.pooledBufferCount(), 5u);
}

}  // namespace

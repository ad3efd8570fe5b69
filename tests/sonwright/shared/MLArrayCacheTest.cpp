/*
 * Pins down a pool of reusable arrays kept in one list per shape and element type. Taking from a
 * key with no stock builds a zero-filled array, giving one back puts it on that key's list, and
 * taking again pops the newest. One total capacity is divided among the keys, which bounds both
 * returns and prewarming. Tests that count or take arrays build their own cache, so the
 * process-wide instance cannot disturb their numbers.
 */
#include "sonwright/shared/MLArrayCache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sonwright/shared/ANEMemoryUtils.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::MLArrayCache;

namespace {

const MLArrayCache::CacheKey floatKey{{1, 8}, MLMultiArrayDataType::float32};

TEST(MLArrayCache, AnEmptyCacheMakesAZeroFilledArrayAndRecordsNothing) {
    MLArrayCache cache;
    auto array = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
    EXPECT_EQ(array->shape(), (MLMultiArray::Shape{1, 8}));
    // The expected strides come from the helper instead of literals, so the test follows whatever
    // layout the helper picks for this shape.
    EXPECT_EQ(array->strides(), sonwright::ANEMemoryUtils::calculateOptimalStrides({1, 8}));
    EXPECT_EQ(array->value(7).floatValue(), 0.0f);
    // A miss leaves no trace: the key enters the map when an array is returned or prewarmed, not
    // when one is asked for.
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, ReturnedArraysComeBackLastInFirstOut) {
    MLArrayCache cache;
    auto a = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
    auto b = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_EQ(cache.getArray({1, 8}, MLMultiArrayDataType::float32), b);
    EXPECT_EQ(cache.getArray({1, 8}, MLMultiArrayDataType::float32), a);
    auto fresh = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
    // Both a and b are still held here, so a new allocation cannot sit at either address and the
    // inequality proves a third array.
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
    EXPECT_EQ(cache.keyCount(), 1u) << "an emptied list stays in the map";
    EXPECT_NE(cache.getArray({1, 8}, MLMultiArrayDataType::float16), fresh);
}

TEST(MLArrayCache, PerKeyLimitIsTheCapacityShared) {
    MLArrayCache cache;
    // With a single key the whole capacity of 100 belongs to it, so the 101st array is dropped.
    for (int i = 0; i < 101; ++i) cache.returnArray(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32));
    EXPECT_EQ(cache.cachedCount(floatKey), 100u);

    MLArrayCache four;
    // Three one-array lists plus the {1, 8} list make four keys, and 100 / 4 leaves 25 places for
    // each.
    for (int k = 1; k <= 3; ++k) four.returnArray(MLMultiArray::make({k}, MLMultiArrayDataType::float32));
    for (int i = 0; i < 25; ++i) four.returnArray(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32));
    EXPECT_EQ(four.keyCount(), 4u);
    EXPECT_EQ(four.cachedCount(floatKey), 25u);
    four.returnArray(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32));
    EXPECT_EQ(four.cachedCount(floatKey), 25u) << "the 26th is refused with four keys";
}

TEST(MLArrayCache, PrewarmStocksFreshArraysPerShape) {
    struct Case {
        int pairs;
        std::size_t each;
    };
    // The stock per shape is the smaller of 5 and 100 / pairs in whole numbers: 20 pairs still get
    // 5, 21 get 4, and 101 get 0.
    for (const auto& c : std::vector<Case>{{1, 5}, {20, 5}, {21, 4}, {30, 3}, {50, 2}, {100, 1}, {101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<MLMultiArray::Shape, MLMultiArrayDataType>> shapes;
        for (int i = 0; i < c.pairs; ++i) shapes.push_back({{1, i + 1}, MLMultiArrayDataType::float32});
        cache.prewarm(shapes);
        // With 101 pairs the lists are empty but their keys are still present, so the key count
        // follows the request and not the stock.
        EXPECT_EQ(cache.keyCount(), static_cast<std::size_t>(c.pairs));
        EXPECT_EQ(cache.cachedCount({{1, 1}, MLMultiArrayDataType::float32}), c.each) << c.pairs << " pairs";
    }
}

TEST(MLArrayCache, PrewarmReplacesReturnedArraysAndSkipsImpossibleShapes) {
    MLArrayCache cache;
    auto used = MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32);
    // The 7 marks the used array, so stale contents would show up below as a non-zero first
    // element.
    used->fill(7);
    cache.returnArray(used);
    cache.prewarm({{{1, 8}, MLMultiArrayDataType::float32}, {{-1}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(cache.cachedCount(floatKey), 5u);
    for (int i = 0; i < 5; ++i) {
        auto array = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
        EXPECT_NE(array, used);
        EXPECT_EQ(array->value(0).floatValue(), 0.0f);
    }
    // All five arrays are out, yet the key stays; {-1} never became a key.
    EXPECT_EQ(cache.keyCount(), 1u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, SharedCacheIsOneInstanceWithCapacity100) {
    EXPECT_EQ(&sonwright::sharedMLArrayCache(), &sonwright::sharedMLArrayCache());
    EXPECT_EQ(sonwright::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCache, ConcurrentGetAndReturnNeverHandsOneArrayToTwoHolders) {
    MLArrayCache cache;
    // One slot per thread, so the counters themselves need no lock.
    std::vector<int> collisions(4, 0);
    {
        // The jthreads join when this block ends, which makes the reads after it free of races.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < 200; ++r) {
                    auto array = cache.getArray({1, 8}, MLMultiArrayDataType::float32);
                    array->setValue(0, t);
                    if (array->value(0).int64Value() != t) ++collisions[t];
                    cache.returnArray(array);
                }
            });
        }
    }
    EXPECT_EQ(collisions, std::vector<int>(4, 0));
    // A new array is made only when the list is empty, and at most four are held at once, so no
    // more than four can exist.
    EXPECT_LE(cache.cachedCount(floatKey), 4u);
}

}  // namespace

/*
 * Checks the three encoder caches that streaming passes from one prediction to the next: how they
 * are first created and how they are picked out of a model's output. Creation is all or nothing
 * and throws on a bad shape. Extraction instead leaves a null pointer for each cache it cannot
 * find, so its caller has to test them one by one.
 */
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModelError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;

// Reads through double, so it serves float and integer arrays alike. An empty array also passes,
// which is why the callers check the counts too.
bool allZero(const MLMultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if (array.value(i).as<double>() != 0.0) return false;
    }
    return true;
}

TEST(EncoderCacheManager, InitialCachesAreZeroFilledArraysOfTheirRoles) {
    const auto caches = EncoderCacheManager::createInitialCaches(
        {.channelShape = {1, 24, 70, 1024}, .timeShape = {1, 24, 1024, 8}, .lenShape = {1}});
    EXPECT_EQ(caches.channel->shape(), (MLMultiArray::Shape{1, 24, 70, 1024}));
    // The count is the product of the shape: 1 x 24 x 70 x 1,024 = 1,720,320.
    EXPECT_EQ(caches.channel->count(), 1'720'320);
    EXPECT_EQ(caches.time->count(), 196'608);
    EXPECT_EQ(caches.len->count(), 1);
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_TRUE(caches.channel->isContiguous());
    EXPECT_TRUE(allZero(*caches.channel) && allZero(*caches.time) && allZero(*caches.len));

    const auto state = EncoderCacheManager::createZeroArray({2, 1, 640}, MLMultiArrayDataType::float32);
    EXPECT_EQ(state->count(), 1'280);
    EXPECT_TRUE(allZero(*state));
}

TEST(EncoderCacheManager, AShapeTheRuntimeRefusesFailsTheWholeSet) {
    // Only the second shape is invalid, so the throw shows that one bad cache is enough to yield
    // no set at all, although the first shape is fine.
    EXPECT_THAT([] { EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, -1, 512, 8}, {1}}); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::invalidArray));
    EXPECT_THAT([] { EncoderCacheManager::createZeroArray({-2}, MLMultiArrayDataType::float32); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::invalidArray));
}

TEST(EncoderCacheManager, ExtractsTheCacheOutputsByNameWithoutCopying) {
    const auto channel = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    const auto time = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    const coreml::MLDictionaryFeatureProvider all{{"c", channel}, {"t", time}, {"l", MLMultiArray::make({1}, MLMultiArrayDataType::int32)}};
    const auto found = EncoderCacheManager::extractCachesFromOutput(all, "c", "t", "l");
    // Shared pointers compare by address, so equality here means the same array and not merely
    // equal contents.
    EXPECT_EQ(found.channel, channel) << "the prediction's own array";
    EXPECT_EQ(found.time, time);
    EXPECT_NE(found.len, nullptr);

    const coreml::MLDictionaryFeatureProvider channelOnly{{"c", channel}};
    const auto partial = EncoderCacheManager::extractCachesFromOutput(channelOnly, "c", "t", "l");
    EXPECT_EQ(partial.channel, channel);
    EXPECT_EQ(partial.time, nullptr);
    EXPECT_EQ(partial.len, nullptr);

    // The name is present but holds text. That is treated like a missing output: null, with no
    // exception.
    const coreml::MLDictionaryFeatureProvider notAnArray{{"c", coreml::MLFeatureValue::fromString("text")}};
    EXPECT_EQ(EncoderCacheManager::extractCachesFromOutput(notAnArray, "c", "t", "l").channel, nullptr);
}

}  // namespace
}  // namespace sonwright

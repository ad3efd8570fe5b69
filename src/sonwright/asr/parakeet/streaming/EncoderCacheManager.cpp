/*
 * Creates the channel, time and length cache arrays an encoder stream starts from, and picks their
 * successors out of an encoder's output by name. It can also allocate a spare array matching an
 * existing cache, after checking that the model's declared output fits it. Nothing is stored here;
 * the arrays belong to whoever holds the returned pointers.
 */
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                    MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(shape, dataType);
    resetData(*array, 0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    // Locals until all three exist: a failure releases the ones already made.
    auto channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    auto time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    // The length is an int32 array, unlike the two float32 caches.
    auto len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

// Null means that no spare fits, and is not an error. Type and element count must agree, but the
// shapes may differ: an output declared 1×4×8 matches a 4×8 cache, as both hold 32 elements, and
// the spare takes the cache's shape.
std::shared_ptr<MLMultiArray> EncoderCacheManager::makeSpare(const coreml::MLModel& encoder, const std::string& outputName,
                                                             const MLMultiArray& cache) {
    const auto* output = encoder.modelDescription().output(outputName);
    if (output == nullptr || !output->multiArrayConstraint) return nullptr;
    const auto& constraint = *output->multiArrayConstraint;
    if (constraint.dataType != cache.dataType() || constraint.shape.empty()) return nullptr;
    std::int64_t elements = 1;
    for (const std::int64_t dimension : constraint.shape) {
        // An overflowing product is rejected, as a wrapped one could equal the cache's count by
        // accident. A zero dimension passes and then matches only an empty cache.
        if (dimension < 0 || __builtin_mul_overflow(elements, dimension, &elements)) return nullptr;
    }
    if (elements != cache.count()) return nullptr;
    return MLMultiArray::make(cache.shape(), cache.dataType());
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                                                         const std::string& channelKey,
                                                                         const std::string& timeKey,
                                                                         const std::string& lenKey) {
    return {output.multiArray(channelKey), output.multiArray(timeKey), output.multiArray(lenKey)};
}

}  // namespace sonwright

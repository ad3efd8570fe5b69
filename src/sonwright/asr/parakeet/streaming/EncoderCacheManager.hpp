#pragma once
// Zero-filled cache and state tensors for the cache-aware streaming encoders.
//
//     auto caches = EncoderCacheManager::createInitialCaches({.channelShape = {17, 1, 70, 512},
//                                                             .timeShape = {17, 1, 512, 8},
//                                                             .lenShape = {1}});
//     // feed caches.channel, caches.time, caches.len to the encoder; after every chunk the
//     // engine replaces them with the encoder's outputs
//
// Stateless: every function makes new arrays or reads the ones it is given; any thread. The
// caches are made at stream start or reset, never per chunk.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
}  // namespace coreml

namespace sonwright {

struct EncoderCacheManager {
    // The shapes of the three caches, outermost dimension first. The channel and time caches
    // hold 32-bit floats, the length 32-bit signed integers.
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;
        std::vector<std::int64_t> timeShape;
        std::vector<std::int64_t> lenShape;
    };

    struct Caches {
        std::shared_ptr<coreml::MLMultiArray> channel;
        std::shared_ptr<coreml::MLMultiArray> time;
        std::shared_ptr<coreml::MLMultiArray> len;
    };

    // The caches of a fresh stream, every element zero, made in the order channel, time, len.
    // A shape the runtime refuses throws its coreml::MLModelError; arrays made before the
    // failing one are released, so the caller never holds part of a set.
    static Caches createInitialCaches(const CacheConfig& config);

    // A new contiguous array of `shape` and `dataType` with every element 0 (one clear of the
    // whole buffer). Throws coreml::MLModelError (invalidArray, allocationFailed).
    static std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                                 coreml::MLMultiArrayDataType dataType);

    // A spare array for the encoder's output `outputName` to be written into (an output
    // backing) in place of allocating a new cache every chunk: `cache`'s shape and type when
    // the encoder declares that output with the same type and element count, null otherwise.
    // The engine swaps the spare and its cache after every chunk.
    static std::shared_ptr<coreml::MLMultiArray> makeSpare(const coreml::MLModel& encoder, const std::string& outputName,
                                                           const coreml::MLMultiArray& cache);

    // The updated caches of an encoder prediction, read by name: each slot is the
    // prediction's own array (nothing is copied), or null when the output is missing or not a
    // multi-array. Never throws for a missing output: whether that is an error is the caller's
    // business.
    static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                                          const std::string& timeKey, const std::string& lenKey);
};

}  // namespace sonwright

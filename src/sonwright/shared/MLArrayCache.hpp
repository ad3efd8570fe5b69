#pragma once
// A stock of returned multi-arrays by shape and type, so that a recogniser processing many
// chunks of one shape allocates its inputs once.
//
//     auto input = sharedMLArrayCache().getArray({1, 240000}, MLMultiArrayDataType::float32);
//     ... fill, predict ...
//     sharedMLArrayCache().returnArray(input);
//
// An array handed out belongs to the caller until it is returned; returning one that is still
// in use, or returning one twice, lets two users share it. Each key keeps at most
// maxCacheSize ÷ (number of keys) arrays, figured at every return; the last array returned is
// the first handed out again. Thread safe: operations run one at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The last returned array of this shape and type (contents as its last user left them),
    // or a new zero-filled aligned one (not recorded). Creation failures pass on
    // (ANEMemoryUtils::ANEMemoryError or the runtime's error).
    std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape,
                                                   coreml::MLMultiArrayDataType dataType);

    // Gives an array back; kept when its key holds fewer than the per-key limit, else dropped.
    // Never fails; a null array is ignored.
    void returnArray(std::shared_ptr<coreml::MLMultiArray> array);

    // For each (shape, type) pair in order, replaces the key's stock with min(5, maxCacheSize ÷
    // pairs) new zero-filled arrays; a pair whose arrays cannot be made is left as it was.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes);

    // Empties the stock.
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // Arrays held for the key, and the number of keys in the map (empty lists count).
    std::size_t cachedCount(const CacheKey& key) const;
    std::size_t keyCount() const;

private:
    const int maxCacheSize_;
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash> cache_;
};

// The process-wide cache, created on first use with capacity 100 and never destroyed.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonwright

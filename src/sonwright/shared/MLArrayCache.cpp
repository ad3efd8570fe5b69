/*
 * Keeps returned arrays in one list per shape and type, and hands them out again from the back of
 * the list. A request that finds no stock creates an array without recording it; the array enters
 * the map when it is returned and its key has room. One mutex guards the map in all operations,
 * and allocation happens while it is held.
 */
#include "sonwright/shared/MLArrayCache.hpp"

#include <algorithm>

#include "sonwright/shared/ANEMemoryUtils.hpp"

namespace sonwright {

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t hash = std::hash<std::size_t>{}(key.shape.size());
    auto combine = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    // Each step mixes in the hash so far, so the order of dimensions matters: {1, 2} and {2, 1}
    // take different paths.
    for (auto length : key.shape) combine(std::hash<std::int64_t>{}(length));
    combine(std::hash<std::int32_t>{}(coreml::rawValue(key.dataType)));
    return hash;
}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        auto array = std::move(it->second.back());
        // The key stays in the map even when its list runs empty, and so still counts when
        // returnArray divides the capacity.
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<coreml::MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    // Counts the keys before a new one is added, and at least one to avoid dividing by zero. With
    // capacity 100 and three keys the limit is 33. Longer lists are not trimmed when the limit
    // falls.
    const int keys = std::max<int>(1, static_cast<int>(cache_.size()));
    const std::size_t limit = static_cast<std::size_t>(std::max(0, maxCacheSize_ / keys));
    CacheKey key{array->shape(), array->dataType()};
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held >= limit) return;  // refused: the cache keeps no reference
    if (it == cache_.end()) it = cache_.emplace(std::move(key), std::vector<std::shared_ptr<coreml::MLMultiArray>>{}).first;
    it->second.push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    std::lock_guard lock(mutex_);
    // With capacity 100, 30 pairs get three arrays each. Above 100 pairs the share is zero, and
    // each key's stock is replaced by an empty list.
    const int perShape = std::min(5, maxCacheSize_ / static_cast<int>(std::min<std::size_t>(shapes.size(), 1u << 30)));
    for (const auto& [shape, dataType] : shapes) {
        // Built aside first, so that a failure halfway leaves the key's old stock in place.
        std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
        try {
            for (int i = 0; i < perShape; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue;  // the key keeps what it had
        }
        cache_.insert_or_assign(CacheKey{shape, dataType}, std::move(arrays));
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const CacheKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static auto* cache = new MLArrayCache(100);  // lives until the process ends
    return *cache;
}

}  // namespace sonwright

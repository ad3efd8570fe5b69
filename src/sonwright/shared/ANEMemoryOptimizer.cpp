/*
 * Hands out aligned arrays, keeps some of them in a map by string key, and copies samples into
 * arrays or lays views over their storage. The pool operations share one mutex and the map.
 * Copying and viewing use only their arguments, so neither takes the lock.
 */
#include "sonwright/shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/DiarizerError.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    // Shape and type must both match: a key stored as {1, 1, 160000} and asked for as {1, 1,
    // 80000} gets a new array, while earlier holders keep the old one alive.
    if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) return it->second;
    // Allocating before touching the map keeps the old entry if this throws. The lock is already
    // held and not recursive, so createAlignedArray must not take it.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, std::move(array));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    // Drops only the pool's references; arrays that callers still hold stay valid.
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::int64_t offset,
                                       bool pad) const {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t total = destination.count();
    if (offset < 0 || offset > total) throw DiarizerError::invalidArrayBounds();
    // With 10 elements, offset 8 and 5 samples, only 2 are copied; offset 10 copies none.
    const std::int64_t copied = std::min(static_cast<std::int64_t>(source.size()), total - offset);
    if (destination.isContiguous()) {
        float* data = static_cast<float*>(destination.dataPointer());
        // memmove permits a source that overlaps the destination.
        if (copied > 0) std::memmove(data + offset, source.data(), static_cast<std::size_t>(copied) * sizeof(float));
        if (pad) std::fill(data + offset + copied, data + total, 0.0f);
        return;
    }
    // Padded layouts: logical positions, so the values never land in the padding.
    for (std::int64_t i = 0; i < copied; ++i) destination.setValue(offset + i, source[static_cast<std::size_t>(i)]);
    if (pad) {
        for (std::int64_t i = offset + copied; i < total; ++i) destination.setValue(i, 0.0f);
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& from, const Shape& shape,
                                                                     std::int64_t offset) const {
    const Shape strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    const std::int64_t needed = MLMultiArray::requiredStorageCount(shape, strides);
    const std::int64_t offered = ANEMemoryUtils::offeredElements(from);
    // Subtracting avoids overflow in offset + needed: with 100 offered and offset 40, a need of 60
    // passes and 61 throws.
    if (offset < 0 || offset > offered || needed > offered - offset) throw DiarizerError::invalidArrayBounds();
    return MLMultiArray::view(from, offset, shape, strides);
}

}  // namespace sonwright

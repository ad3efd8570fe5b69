#pragma once
// A keyed pool of aligned arrays, so that per-chunk model inputs are allocated once, plus
// fast copies of samples into arrays and zero-copy views.
//
//     auto input = optimizer->getPooledBuffer("segmentation_input", {1, 1, 160000}, MLMultiArrayDataType::float32);
//     optimizer->optimizedCopy(samples, *input, 0, true);
//
// Errors are DiarizerError (memoryAllocationFailed, invalidArrayBounds).
// Thread safety: every pool operation holds the pool's lock for its whole duration; the other
// operations touch no shared state. Callers that ask for one key share one array and its
// contents: they must not write it at the same time.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

class ANEMemoryOptimizer {
public:
    using Shape = coreml::MLMultiArray::Shape;

    static constexpr int aneAlignment = 64;  // bytes
    static constexpr int aneTileSize = 16;   // elements

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A zero-filled aligned array with padded strides. Any failure throws
    // DiarizerError memoryAllocationFailed.
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const Shape& shape, coreml::MLMultiArrayDataType dataType);

    // The pooled array of `key` when it has this shape and type (same object every time,
    // contents as its last user left them); otherwise a new zero-filled one that replaces the
    // key's entry. A failure throws DiarizerError memoryAllocationFailed and leaves the pool as
    // it was.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const Shape& shape,
                                                          coreml::MLMultiArrayDataType dataType);

    // Stores a new zero-filled array under `key`, replacing any entry.
    void initializePooledBuffer(const std::string& key, const Shape& shape, coreml::MLMultiArrayDataType dataType);

    void clearBufferPool();

    // Number of pooled arrays.
    std::size_t pooledBufferCount() const;

    // Copies min(source size, element count − offset) floats into `destination` from logical
    // element `offset` on; with `pad`, zeroes the elements after them. Elements before
    // `offset` are never touched. Does nothing when the destination is not 32-bit float.
    // Throws DiarizerError invalidArrayBounds when `offset` is negative or past the element count.
    void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, std::int64_t offset = 0,
                       bool pad = false) const;

    // A view of `from`'s storage `offset` elements in, with the padded strides of `shape`,
    // keeping the storage alive. Throws DiarizerError invalidArrayBounds when the offset is
    // negative or the view reaches past what `from` offers.
    std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& from, const Shape& shape,
                                                             std::int64_t offset) const;

private:
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace sonwright

/*
 * Builds arrays whose rows are padded to whole tiles, copies between arrays of differing layouts,
 * and makes bounds-checked views into existing storage. The stride calculation feeds both the
 * allocator and the default layout of a view, while the element count an array offers decides how
 * far a view may reach. Conversion to 16-bit float allocates first and then copies by logical
 * position. Failures found here are thrown as ANEMemoryError; shape and size checks are left to
 * MLMultiArray.
 */
#include "sonwright/shared/ANEMemoryUtils.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace sonwright {
namespace {

using coreml::MLMultiArray;

// The number is the enumerator's position, so invalidShape reads "error 1". Reordering the enum
// changes the texts.
std::string describe(ANEMemoryUtils::ANEMemoryError::Kind kind) {
    // No texts of its own: the generic description with the case number.
    return "The operation couldn’t be completed. (Sonwright.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(kind)) + ".)";
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind) : KindedError(kind, describe(kind)) {}

ANEMemoryUtils::Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    if (shape.empty()) return strides;
    const std::int64_t last = shape.back();
    // Rounds the row up to a whole tile: 3001 / 16 is 187, so (187 + 1) * 16 = 3008, while 3008
    // itself stays as it is.
    std::int64_t step = last % aneTileSize == 0 ? last : (last / aneTileSize + 1) * aneTileSize;
    // The decrement in the condition makes the body start at the second-last dimension, so the
    // innermost stride stays 1. For {1, 80, 3001} it sets 3008, then 3008 * 80 = 240640. A single
    // dimension skips the loop.
    for (std::size_t i = shape.size() - 1; i-- > 0;) {
        strides[i] = step;
        // Saturates on overflow; the storage check of any array made from it then refuses it.
        if (__builtin_mul_overflow(step, shape[i], &step)) step = std::numeric_limits<std::int64_t>::max();
    }
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(coreml::MLMultiArrayDataType dataType) { return coreml::elementSize(dataType); }

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const Shape& shape, coreml::MLMultiArrayDataType dataType,
                                                                 bool zeroClear) {
    const Shape strides = calculateOptimalStrides(shape);
    // Validates the shape (negative or overflowing sizes) before anything is allocated.
    MLMultiArray::requiredStorageCount(shape, strides);
    const std::size_t size = getElementSize(dataType);
    std::int64_t elements = 0;
    // An empty shape or a zero outermost length leaves the count at 0, and the allocation below
    // still gets its minimum of 64 bytes.
    if (!shape.empty() && shape[0] > 0) {
        if (__builtin_mul_overflow(strides[0], shape[0], &elements)) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    std::size_t bytes = 0;
    // Leaves room for one alignment step, so that the rounding below cannot wrap around to a small
    // size.
    if (__builtin_mul_overflow(static_cast<std::size_t>(elements), size, &bytes) ||
        bytes > std::numeric_limits<std::size_t>::max() - aneAlignment) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    // For 3001 32-bit elements in one dimension, 12004 bytes become 12032.
    bytes = bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    void* memory = ::operator new(bytes, std::align_val_t{aneAlignment}, std::nothrow);
    if (memory == nullptr) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // Clears the rounded size, so padding is zero as well.
    if (zeroClear) std::memset(memory, 0, bytes);
    auto release = [](void* p) { ::operator delete(p, std::align_val_t{aneAlignment}); };
    try {
        // The capacity passed on is counted from the rounded bytes: 12032 / 4 gives 3008 elements,
        // not 3001.
        return MLMultiArray::wrap(memory, shape, dataType, strides, release, static_cast<std::int64_t>(bytes / size));
    } catch (...) {
        // No array is returned on this path, so the block is released here before the error goes
        // on.
        release(memory);
        throw;
    }
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
    if (from.shape() != to.shape()) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    if (from.dataType() != to.dataType()) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    if (from.count() == 0) return;
    if (from.strides() == to.strides()) {
        // One block, padding included, but never past either storage.
        std::int64_t extent = from.rank() == 0 ? 1 : from.strides()[0] * from.shape()[0];
        // The outermost stride need not be the largest. Shape {2, 3} with strides {1, 2} gives 1 *
        // 2 = 2 above, yet its last element sits at index 1 + 4 = 5.
        extent = std::max(extent, MLMultiArray::requiredStorageCount(from.shape(), from.strides()));
        extent = std::min({extent, from.storageCount(), to.storageCount()});
        if (from.dataPointer() != to.dataPointer()) {
            // Two arrays may be views into one storage and overlap, which memmove permits and
            // memcpy does not.
            std::memmove(to.dataPointer(), from.dataPointer(), static_cast<std::size_t>(extent) * from.elementSize());
        }
        return;
    }
    MLMultiArray::copyElements(from, to);  // row by row through both layouts
}

std::int64_t ANEMemoryUtils::offeredElements(const MLMultiArray& from) {
    if (from.rank() == 0) return std::min<std::int64_t>(from.storageCount(), 1);
    std::int64_t offered = 0;
    // A product too large for 64 bits falls back to the storage size, which is the upper limit
    // anyway.
    if (__builtin_mul_overflow(from.strides()[0], from.shape()[0], &offered)) offered = from.storageCount();
    offered = std::max(offered, from.count() == 0 ? 0 : MLMultiArray::requiredStorageCount(from.shape(), from.strides()));
    return std::min(offered, from.storageCount());
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const MLMultiArray& from, std::int64_t offset,
                                                                 const Shape& shape, const std::optional<Shape>& strides) {
    const Shape viewStrides = strides.value_or(calculateOptimalStrides(shape));
    const std::int64_t needed = MLMultiArray::requiredStorageCount(shape, viewStrides);
    const std::int64_t offered = offeredElements(from);
    // The offset is tested first, so the subtraction cannot go negative, and no sum of offset and
    // need can overflow. With 240640 offered and offset 3008, a view may need up to 237632
    // elements.
    if (offset < 0 || offset > offered || needed > offered - offset) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    return MLMultiArray::view(from, offset, shape, viewStrides);
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& input) {
    if (input.dataType() != coreml::MLMultiArrayDataType::float32) {
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    }
    // Not cleared, because the copy fills the logical positions; padding in the result has
    // undefined contents.
    auto output = createAlignedArray(input.shape(), coreml::MLMultiArrayDataType::float16, false);
    MLMultiArray::copyElements(input, *output);
    return output;
}

}  // namespace sonwright

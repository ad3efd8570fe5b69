#pragma once
// A multi-dimensional array of numbers over one block of storage: the value type of model
// inputs, outputs and states.
//
// Arrays are shared objects: they are created through the static make/wrap/view functions and
// handled as std::shared_ptr<MLMultiArray>. Shape, strides and type never change after
// creation; the elements do. Element (i0, …, in-1) lives at storage element Σ ik·stridek from
// dataPointer(); strides are in elements and never negative. The storage is kept alive by
// every array that refers to it, views included, and released (the release action runs)
// when the last of them goes.
//
// Linear indices are logical, row-major (last axis fastest), whatever the strides.
//
// Thread safety: the metadata may be read from any thread. The elements are not guarded:
// concurrent reads are fine, a write concurrent with any other access to the same storage is
// the caller's race.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/MLModelError.hpp"
#include "coreml/MLMultiArrayDataType.hpp"
#include "coreml/Number.hpp"

namespace coreml {

class MLMultiArray {
public:
    using Shape = std::vector<std::int64_t>;
    using Deallocator = std::function<void(void* data)>;

    // Storage alignment of allocating creation, in bytes.
    static constexpr std::size_t alignment = 64;

    // A new array with row-major contiguous strides over 64-byte-aligned, zero-filled storage.
    // Throws MLModelError invalidArray for a negative dimension or a size past the address
    // space, allocationFailed when the memory cannot be had.
    static std::shared_ptr<MLMultiArray> make(Shape shape, MLMultiArrayDataType dataType);

    // Like make, with the given strides; the storage spans every element they reach.
    static std::shared_ptr<MLMultiArray> make(Shape shape, MLMultiArrayDataType dataType, Shape strides);

    // An array over caller memory. `storageCount` elements of the type must be addressable from
    // `data`; when it is not given it is the furthest element the strides reach, plus one.
    // `deallocator` (may be empty) runs once, with `data`, when the last array using the memory
    // is released. Throws MLModelError invalidArray when strides and shape differ in rank, a
    // dimension or stride is negative, the strides reach past `storageCount`, or `data` is null
    // while elements are reachable; the deallocator is not called then.
    static std::shared_ptr<MLMultiArray> wrap(void* data, Shape shape, MLMultiArrayDataType dataType, Shape strides,
                                              Deallocator deallocator, std::optional<std::int64_t> storageCount = {});

    // An array over memory whose lifetime `owner` governs (for instance a mapped file or a
    // buffer of another object); the array holds `owner` for as long as it lives. Same checks
    // as wrap.
    static std::shared_ptr<MLMultiArray> alias(std::shared_ptr<void> owner, void* data, std::int64_t storageCount,
                                               Shape shape, MLMultiArrayDataType dataType, Shape strides);

    // An array sharing `source`'s storage, starting `elementOffset` elements after its data
    // pointer, with the source's type. It keeps the storage alive. Throws MLModelError
    // invalidArray when the offset is negative or the view reaches past the source's storage.
    static std::shared_ptr<MLMultiArray> view(const MLMultiArray& source, std::int64_t elementOffset, Shape shape,
                                              Shape strides);

    // A new contiguous array with `source`'s shape and elements, converted to `dataType` when
    // one is given.
    static std::shared_ptr<MLMultiArray> makeCopy(const MLMultiArray& source,
                                                  std::optional<MLMultiArrayDataType> dataType = std::nullopt);

    // Row-major contiguous strides for `shape` (empty for an empty shape).
    static Shape contiguousStrides(const Shape& shape);
    // Elements that storage must hold for `shape` laid out with `strides`: the furthest element
    // reachable, plus one; 0 when a dimension is 0. Throws invalidArray on overflow.
    static std::int64_t requiredStorageCount(const Shape& shape, const Shape& strides);
    // "[1, 80, 3000]".
    static std::string describeShape(std::span<const std::int64_t> shape);

    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    std::size_t rank() const { return shape_.size(); }
    // Product of the dimensions (1 for a rank-0 array).
    std::int64_t count() const { return count_; }
    std::size_t elementSize() const { return coreml::elementSize(dataType_); }

    // Start of element storage; element (0, …, 0) lives here.
    void* dataPointer() const { return data_; }
    // Elements addressable from dataPointer() (padding included), and the same in bytes.
    std::int64_t storageCount() const { return storageCount_; }
    std::size_t storageByteCount() const { return static_cast<std::size_t>(storageCount_) * elementSize(); }
    // The owner of the storage; views and aliases hold it too.
    const std::shared_ptr<void>& storageOwner() const { return owner_; }

    // Whether the strides are the row-major contiguous strides of the shape.
    bool isContiguous() const;

    // The storage as T. Throws MLModelError mistypedInput when T is not the stored type.
    template <typename T>
    T* dataAs() const {
        if (!storageMatches<T>(dataType_)) throwTypeMismatch();
        return static_cast<T*>(data_);
    }

    // Storage element offset of a logical linear index / of a multi-index. Throw invalidArray
    // when out of range.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    std::int64_t storageOffset(std::span<const std::int64_t> index) const;

    // Element read and write by logical linear index or multi-index, converting by Number's
    // rules (writes to a boolean array store 0 or 1). Throw invalidArray when out of range.
    Number value(std::int64_t linearIndex) const { return valueAtOffset(storageOffset(linearIndex)); }
    Number value(std::span<const std::int64_t> index) const { return valueAtOffset(storageOffset(index)); }
    Number value(std::initializer_list<std::int64_t> index) const {
        return value(std::span<const std::int64_t>(index.begin(), index.size()));
    }
    void setValue(std::int64_t linearIndex, Number number) { setValueAtOffset(storageOffset(linearIndex), number); }
    void setValue(std::span<const std::int64_t> index, Number number) { setValueAtOffset(storageOffset(index), number); }
    void setValue(std::initializer_list<std::int64_t> index, Number number) {
        setValue(std::span<const std::int64_t>(index.begin(), index.size()), number);
    }

    // Sets every logical element to `number`; padding between rows is left alone.
    void fill(Number number);

    // Copies every logical element of `source` into `destination` in row-major order,
    // converting between types. The shapes may differ; the counts must agree, else
    // MLModelError shapeMismatch. Overlapping storage is safe only when both arrays are the
    // same layout of the same memory.
    static void copyElements(const MLMultiArray& source, MLMultiArray& destination);

    // The shape and type for messages: "Float32 [1, 80, 3000]".
    std::string description() const;

private:
    struct Token {};

public:
    MLMultiArray(Token, std::shared_ptr<void> owner, void* data, std::int64_t storageCount, Shape shape,
                 MLMultiArrayDataType dataType, Shape strides);

private:
    static std::shared_ptr<MLMultiArray> create(std::shared_ptr<void> owner, void* data,
                                                std::optional<std::int64_t> storageCount, Shape shape,
                                                MLMultiArrayDataType dataType, Shape strides);
    Number valueAtOffset(std::int64_t offset) const;
    void setValueAtOffset(std::int64_t offset, Number number);
    [[noreturn]] void throwTypeMismatch() const;

    std::shared_ptr<void> owner_;
    void* data_;
    std::int64_t storageCount_;
    Shape shape_;
    Shape strides_;
    MLMultiArrayDataType dataType_;
    std::int64_t count_;
};

using MLMultiArrayPtr = std::shared_ptr<MLMultiArray>;

}  // namespace coreml

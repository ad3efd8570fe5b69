/*
 * Creates multi-dimensional arrays over a block of storage and reads, writes, fills and copies
 * their elements through shape and strides. The factory functions all end in create, which checks
 * the layout against the storage before it constructs the object; new memory, caller memory and
 * views differ in the owner they hand over. Element access turns a logical index into a checked
 * storage offset, then dispatches on the data type. Bulk fills and copies use a whole-block path
 * where the layout allows it and otherwise go by rows or single elements.
 */
#include "coreml/MLMultiArray.hpp"

#include <cstring>
#include <new>

#include "coreml/CheckedSize.hpp"
#include "coreml/MLMultiArrayLayout.hpp"

namespace coreml {
namespace {

[[noreturn]] void invalid(const std::string& message) { throw MLModelError(MLModelError::Kind::invalidArray, message); }

// checkedProduct signals overflow with an empty result, which becomes an invalidArray error here,
// so callers can use the returned value without a test.
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
    const auto result = checkedProduct({a, b});
    if (!result) invalid("array size overflows");
    return *result;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    const auto result = checkedSum({a, b});
    if (!result) invalid("array size overflows");
    return *result;
}

// Equal ranks let later loops index shape and strides with one counter. With no negative stride,
// element (0, …, 0) has the lowest offset, so only the upper end of the storage needs checking.
void checkLayout(const MLMultiArray::Shape& shape, const MLMultiArray::Shape& strides) {
    if (shape.size() != strides.size()) {
        invalid("shape " + MLMultiArray::describeShape(shape) + " and strides " + MLMultiArray::describeShape(strides) +
                " differ in rank");
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) invalid("negative dimension in shape " + MLMultiArray::describeShape(shape));
        if (strides[i] < 0) invalid("negative stride in strides " + MLMultiArray::describeShape(strides));
    }
}

// Runs f(T* row) for the storage start of every row, with the array's element type.
template <typename T, typename F>
void forEachOwnRow(const MLMultiArray& array, F&& f) {
    T* base = static_cast<T*>(array.dataPointer());
    // The array's strides are passed twice because forEachRow walks two layouts side by side; with
    // a single array the second offset is ignored.
    forEachRow(array.shape(), array.strides(), array.strides(), [&](std::int64_t offset, std::int64_t) { f(base + offset); });
}

// Needs equal shapes: the row length comes from the source and is used for both sides. Only the
// strides may differ.
template <typename Src, typename Dst>
void copyRows(const MLMultiArray& source, MLMultiArray& destination) {
    const auto* src = static_cast<const Src*>(source.dataPointer());
    auto* dst = static_cast<Dst*>(destination.dataPointer());
    const std::int64_t length = rowLength(source.shape());
    const std::int64_t srcStep = innerStride(source.strides());
    const std::int64_t dstStep = innerStride(destination.strides());
    forEachRow(source.shape(), source.strides(), destination.strides(), [&](std::int64_t so, std::int64_t doff) {
        if constexpr (std::is_same_v<Src, Dst>) {
            // Rows can move as raw bytes only when both sides store the same C++ type and neither
            // has gaps between neighbouring elements. Otherwise the loop below steps through each
            // side with its own stride.
            if (srcStep == 1 && dstStep == 1) {
                std::memmove(dst + doff, src + so, static_cast<std::size_t>(length) * sizeof(Src));
                return;
            }
        }
        for (std::int64_t i = 0; i < length; ++i) {
            dst[doff + i * dstStep] = convertElement<Dst>(src[so + i * srcStep]);
        }
    });
}

// Element by element for arrays of equal count but different shapes.
template <typename Src, typename Dst>
void copyByIndex(const MLMultiArray& source, MLMultiArray& destination) {
    // The linear index is what the two shapes have in common. From [2, 3] to [3, 2], index 4 is
    // element (1, 1) of the source and (2, 0) of the destination.
    const auto* src = static_cast<const Src*>(source.dataPointer());
    auto* dst = static_cast<Dst*>(destination.dataPointer());
    // In a contiguous array the linear index is itself the storage offset, which saves the
    // division per axis that storageOffset does.
    if (source.isContiguous() && destination.isContiguous()) {
        for (std::int64_t i = 0; i < source.count(); ++i) dst[i] = convertElement<Dst>(src[i]);
        return;
    }
    for (std::int64_t i = 0; i < source.count(); ++i) {
        dst[destination.storageOffset(i)] = convertElement<Dst>(src[source.storageOffset(i)]);
    }
}

}  // namespace

// Performs no checks and relies on create having validated the layout. It has to be public for
// std::make_shared to reach it; the private Token marks it as internal.
MLMultiArray::MLMultiArray(Token, std::shared_ptr<void> owner, void* data, std::int64_t storageCount, Shape shape,
                           MLMultiArrayDataType dataType, Shape strides)
    : owner_(std::move(owner)),
      data_(data),
      storageCount_(storageCount),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      count_(1) {
    for (auto d : shape_) count_ *= d;  // checked by requiredStorageCount before we get here
}

// Works from the last axis outwards, each stride being the product of the dimensions after it: [2,
// 3, 4] gives [12, 4, 1].
MLMultiArray::Shape MLMultiArray::contiguousStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        // A dimension of 0 counts as 1, so the strides before it do not collapse to 0: [2, 0, 4]
        // gives [4, 4, 1].
        step = checkedMultiply(step, std::max<std::int64_t>(shape[i], 1));
    }
    return strides;
}

// The furthest element has the last index on every axis. Shape [2, 3] with strides [4, 1] reaches
// 1*4 + 2*1 = 6, so 7 elements are needed although count is 6. A rank-0 shape needs 1.
std::int64_t MLMultiArray::requiredStorageCount(const Shape& shape, const Shape& strides) {
    checkLayout(shape, strides);
    std::int64_t count = 1;
    std::int64_t furthest = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The element count needs its own overflow check, because a stride of 0 lets a huge count
        // fit in very little storage.
        count = checkedMultiply(count, shape[i]);
        if (shape[i] > 0) furthest = checkedAdd(furthest, checkedMultiply(shape[i] - 1, strides[i]));
    }
    if (count == 0) return 0;
    // The widest element type takes 8 bytes, so this bound holds for every data type.
    checkedMultiply(checkedAdd(furthest, 1), 8);  // byte sizes must fit too
    return furthest + 1;
}

// Also used for strides and indices in messages; an empty span gives "[]".
std::string MLMultiArray::describeShape(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Without a storageCount the storage is taken to be exactly what the strides reach. Null data is
// accepted only when no element is reachable, as with a dimension of 0.
std::shared_ptr<MLMultiArray> MLMultiArray::create(std::shared_ptr<void> owner, void* data,
                                                   std::optional<std::int64_t> storageCount, Shape shape,
                                                   MLMultiArrayDataType dataType, Shape strides) {
    const std::int64_t required = requiredStorageCount(shape, strides);
    const std::int64_t available = storageCount.value_or(required);
    if (available < required) {
        invalid("strides " + describeShape(strides) + " of shape " + describeShape(shape) + " reach element " +
                std::to_string(required - 1) + " of a storage of " + std::to_string(available) + " elements");
    }
    if (data == nullptr && required > 0) invalid("null storage for a non-empty array");
    return std::make_shared<MLMultiArray>(Token{}, std::move(owner), data, available, std::move(shape), dataType,
                                          std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(Shape shape, MLMultiArrayDataType dataType) {
    // Rejects negative dimensions before contiguousStrides, which would treat them as 1. The zero
    // strides are placeholders that satisfy the rank and sign checks.
    checkLayout(shape, Shape(shape.size(), 0));
    Shape strides = contiguousStrides(shape);
    return make(std::move(shape), dataType, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(Shape shape, MLMultiArrayDataType dataType, Shape strides) {
    const std::int64_t required = requiredStorageCount(shape, strides);
    std::size_t bytes = static_cast<std::size_t>(required) * coreml::elementSize(dataType);
    // Rounds up to whole 64-byte blocks: 7 Float32 elements take 28 bytes and get 64. An empty
    // array still gets one block, so its data pointer is not null.
    bytes = bytes == 0 ? alignment : (bytes + alignment - 1) / alignment * alignment;
    void* memory = ::operator new(bytes, std::align_val_t{alignment}, std::nothrow);
    if (memory == nullptr) {
        throw MLModelError(MLModelError::Kind::allocationFailed,
                           "cannot allocate " + std::to_string(bytes) + " bytes for an array of shape " + describeShape(shape));
    }
    std::memset(memory, 0, bytes);
    // Memory from the aligned operator new must be released by the aligned operator delete with
    // the same alignment, so the deleter repeats it.
    std::shared_ptr<void> owner(memory, [](void* p) { ::operator delete(p, std::align_val_t{alignment}); });
    // The rounding bytes count as storage too: the 64 bytes for 7 Float32 elements are recorded as
    // 16 elements, and a view may reach into them.
    const auto storage = static_cast<std::int64_t>(bytes / coreml::elementSize(dataType));
    return create(std::move(owner), memory, storage, std::move(shape), dataType, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::wrap(void* data, Shape shape, MLMultiArrayDataType dataType, Shape strides,
                                                 Deallocator deallocator, std::optional<std::int64_t> storageCount) {
    // Validate first: on failure the caller keeps the memory and the release action never runs.
    const std::int64_t required = requiredStorageCount(shape, strides);
    if (storageCount && *storageCount < required) {
        invalid("strides " + describeShape(strides) + " of shape " + describeShape(shape) + " reach element " +
                std::to_string(required - 1) + " of a storage of " + std::to_string(*storageCount) + " elements");
    }
    if (data == nullptr && required > 0) invalid("null storage for a non-empty array");
    std::shared_ptr<void> owner;
    // From here the release action belongs to the shared owner. Without a deallocator the owner
    // stays empty, and the caller must keep the memory alive for as long as this array or a view
    // of it is used.
    if (deallocator) owner = std::shared_ptr<void>(data, std::move(deallocator));
    return create(std::move(owner), data, storageCount, std::move(shape), dataType, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::alias(std::shared_ptr<void> owner, void* data, std::int64_t storageCount,
                                                  Shape shape, MLMultiArrayDataType dataType, Shape strides) {
    // The required count is at least 0, so create would refuse a negative size as well; this check
    // gives a message that names the cause.
    if (storageCount < 0) invalid("negative storage size");
    return create(std::move(owner), data, storageCount, std::move(shape), dataType, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::view(const MLMultiArray& source, std::int64_t elementOffset, Shape shape,
                                                 Shape strides) {
    if (elementOffset < 0) invalid("negative view offset " + std::to_string(elementOffset));
    const std::int64_t required = requiredStorageCount(shape, strides);
    // Subtracting after the offset test avoids the overflow that offset + required could cause.
    // With 16 stored elements and offset 10, a view may need up to 6. The limit is the storage,
    // not the logical count, so padding can be viewed.
    if (elementOffset > source.storageCount_ || required > source.storageCount_ - elementOffset) {
        invalid("a view of shape " + describeShape(shape) + " at offset " + std::to_string(elementOffset) +
                " reaches past a storage of " + std::to_string(source.storageCount_) + " elements");
    }
    void* data = source.data_ == nullptr
                     ? nullptr
                     : static_cast<std::byte*>(source.data_) + elementOffset * static_cast<std::int64_t>(source.elementSize());
    // The view shares the storage owner, not the source array, so it stays usable after the source
    // is gone. Its storage count is what remains past the offset, which keeps views of views
    // within bounds.
    return create(source.owner_, data, source.storageCount_ - elementOffset, std::move(shape), source.dataType_,
                  std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::makeCopy(const MLMultiArray& source,
                                                     std::optional<MLMultiArrayDataType> dataType) {
    // The copy gets row-major strides whatever the source's are, so padding and gaps are not
    // carried over.
    auto copy = make(source.shape_, dataType.value_or(source.dataType_));
    copyElements(source, *copy);
    return copy;
}

bool MLMultiArray::isContiguous() const {
    std::int64_t step = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // The stride of a dimension of 1 is never multiplied by a non-zero index, so its value
        // does not matter: shape [1, 3] with strides [99, 1] is contiguous.
        if (shape_[i] != 1 && strides_[i] != step) return false;
        step *= shape_[i];
    }
    return true;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    // This also guards the modulo below: an array with a dimension of 0 has count 0, so every
    // index is rejected before a division by zero.
    if (linearIndex < 0 || linearIndex >= count_) {
        invalid("index " + std::to_string(linearIndex) + " out of range for " + std::to_string(count_) + " elements");
    }
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // Peels off one axis at a time, last first. For shape [2, 3] and strides [4, 1], index 5
        // gives 5 % 3 = 2, then 5 / 3 = 1, so the offset is 2*1 + 1*4 = 6.
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size()) {
        invalid("index " + describeShape(index) + " does not match shape " + describeShape(shape_));
    }
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        // Each axis is checked separately, since an index too large on one axis could still land
        // inside the storage, on a different element.
        if (index[i] < 0 || index[i] >= shape_[i]) {
            invalid("index " + describeShape(index) + " out of range for shape " + describeShape(shape_));
        }
        offset += index[i] * strides_[i];
    }
    return offset;
}

// Does not check the offset; value passes only results of storageOffset. A boolean element is read
// as its stored byte.
Number MLMultiArray::valueAtOffset(std::int64_t offset) const {
    return visitDataType(dataType_, [&](auto tag) -> Number {
        using T = decltype(tag);
        return Number(static_cast<const T*>(data_)[offset]);
    });
}

void MLMultiArray::setValueAtOffset(std::int64_t offset, Number number) {
    // visitDataType gives the same uint8_t tag for boolean and uint8, so booleans must be handled
    // before it. Writing 5 stores 1.
    if (dataType_ == MLMultiArrayDataType::boolean) {
        static_cast<std::uint8_t*>(data_)[offset] = number.isZero() ? 0 : 1;
        return;
    }
    visitDataType(dataType_, [&](auto tag) {
        using T = decltype(tag);
        static_cast<T*>(data_)[offset] = number.as<T>();
    });
}

void MLMultiArray::fill(Number number) {
    // Reduced to 0 or 1 once up front, because the tag below cannot tell boolean from uint8.
    if (dataType_ == MLMultiArrayDataType::boolean) number = Number(number.isZero() ? 0 : 1);
    visitDataType(dataType_, [&](auto tag) {
        using T = decltype(tag);
        const T value = number.as<T>();
        if (isContiguous()) {
            fillRun(static_cast<T*>(data_), count_, value);
            return;
        }
        const std::int64_t length = rowLength(shape_);
        const std::int64_t step = innerStride(strides_);
        T* firstRow = nullptr;
        forEachOwnRow<T>(*this, [&](T* row) {
            if (step == 1) {
                // Later rows copy the first one: a hot source keeps padded fills at copy speed.
                if (firstRow == nullptr) {
                    fillRun(row, length, value);
                    firstRow = row;
                } else if (row != firstRow) {
                    std::memmove(row, firstRow, static_cast<std::size_t>(length) * sizeof(T));
                }
            } else {
                for (std::int64_t i = 0; i < length; ++i) row[i * step] = value;
            }
        });
    });
}

void MLMultiArray::copyElements(const MLMultiArray& source, MLMultiArray& destination) {
    if (source.count_ != destination.count_) {
        throw MLModelError(MLModelError::Kind::shapeMismatch, "cannot copy " + source.description() + " into " +
                                                                  destination.description() + ": element counts differ");
    }
    // An empty array may have null storage, so this returns before any pointer is used. Identical
    // layouts over the same memory have nothing to copy.
    if (source.count_ == 0 || (source.data_ == destination.data_ && source.dataType_ == destination.dataType_ &&
                               source.shape_ == destination.shape_ && source.strides_ == destination.strides_)) {
        return;
    }
    // Compares data types, not C++ storage types: uint8 and boolean share a byte type, but a uint8
    // value of 5 must not reach a boolean array unchanged.
    if (source.dataType_ == destination.dataType_ && source.isContiguous() && destination.isContiguous()) {
        std::memmove(destination.data_, source.data_, static_cast<std::size_t>(source.count_) * source.elementSize());
        return;
    }
    const bool sameShape = source.shape_ == destination.shape_;
    visitDataType(source.dataType_, [&](auto sourceTag) {
        using Src = decltype(sourceTag);
        visitDataType(destination.dataType_, [&](auto destinationTag) {
            using Dst = decltype(destinationTag);
            // Goes through Number one element at a time, so that setValue reduces each value to 0
            // or 1; the typed copies below would not. A boolean source already holds such values
            // and can take them.
            if (destination.dataType_ == MLMultiArrayDataType::boolean && source.dataType_ != MLMultiArrayDataType::boolean) {
                for (std::int64_t i = 0; i < source.count_; ++i) destination.setValue(i, source.value(i));
            } else if (sameShape) {
                copyRows<Src, Dst>(source, destination);
            } else {
                copyByIndex<Src, Dst>(source, destination);
            }
        });
    });
}

std::string MLMultiArray::description() const {
    return std::string(dataTypeName(dataType_)) + " " + describeShape(shape_);
}

// dataAs calls this before its cast, so a caller asking for the wrong type gets an exception and
// no pointer.
void MLMultiArray::throwTypeMismatch() const {
    throw MLModelError(MLModelError::Kind::mistypedInput,
                       "elements of a " + std::string(dataTypeName(dataType_)) + " array read as another type");
}

}  // namespace coreml

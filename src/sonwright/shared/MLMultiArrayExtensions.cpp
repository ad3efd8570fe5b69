/*
 * Fills, copies, reads and creates multi-arrays, using block memory operations where type and
 * layout allow and element access otherwise. Size checks come before any element is written, so a
 * refused copy or read leaves its destination unchanged. The makers validate the shape against the
 * number of values before they allocate.
 */
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void prefetchToNeuralEngine(const MLMultiArray& array) {
    // An empty array has no first element, and its last index would be -1.
    if (array.count() == 0) return;
    // Volatile keeps the compiler from dropping the two reads, whose values are not used.
    volatile double sink = array.value(0).doubleValue();
    sink = array.value(array.count() - 1).doubleValue();
    (void)sink;
}

void resetData(MLMultiArray& array, coreml::Number value) {
    // The elements of a non-contiguous array are not one unbroken run, so a block write of count
    // elements could hit memory between them; fill handles these.
    if (!array.isContiguous() || array.dataType() == MLMultiArrayDataType::boolean) {
        array.fill(value);
        return;
    }
    const auto count = static_cast<std::size_t>(array.count());
    if (value.isZero()) {
        // Zero is all-zero bits in every element type.
        if (count > 0) std::memset(array.dataPointer(), 0, count * array.elementSize());
        return;
    }
    array.fill(value);  // vectorised run over the contiguous storage
}

void copyData(MLMultiArray& destination, const MLMultiArray& source) {
    if (source.count() < destination.count()) {
        throw coreml::MLModelError(coreml::MLModelError::Kind::shapeMismatch,
                                   "cannot fill " + destination.description() + " from the smaller " + source.description());
    }
    if (source.count() == destination.count()) {
        MLMultiArray::copyElements(source, destination);  // one block move when the layouts agree
        return;
    }
    // A larger source gives its leading elements: filling 6 float32 elements from 10 moves 24
    // bytes. memmove allows both arrays to share storage.
    if (source.dataType() == destination.dataType() && source.isContiguous() && destination.isContiguous()) {
        std::memmove(destination.dataPointer(), source.dataPointer(),
                     static_cast<std::size_t>(destination.count()) * destination.elementSize());
        return;
    }
    // Goes element by element where types differ or a layout has gaps, converting through Number.
    for (std::int64_t i = 0; i < destination.count(); ++i) destination.setValue(i, source.value(i));
}

void readFloats(const MLMultiArray& source, std::span<float> destination) {
    const auto count = static_cast<std::int64_t>(destination.size());
    if (source.count() < count) {
        throw coreml::MLModelError(coreml::MLModelError::Kind::shapeMismatch,
                                   "cannot read " + std::to_string(count) + " values from " + source.description());
    }
    if (source.dataType() == MLMultiArrayDataType::float32 && source.isContiguous()) {
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(destination.data(), source.dataPointer(), destination.size() * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) destination[static_cast<std::size_t>(i)] = source.value(i).floatValue();
}

std::vector<float> readAllFloats(const MLMultiArray& source) {
    std::vector<float> values(static_cast<std::size_t>(source.count()));
    readFloats(source, values);
    return values;
}

std::optional<std::int64_t> checkedElementCount(std::span<const std::int64_t> shape) {
    // An empty shape therefore counts as one element. The order of dimensions matters at the
    // extremes: {0, 2^62, 4} gives 0, but {2^62, 4, 0} overflows before it reaches the zero.
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(count, dimension, &count)) return std::nullopt;
    }
    return count;
}

namespace {

template <typename T>
std::shared_ptr<MLMultiArray> makeHolding(std::span<const T> values, const std::vector<std::int64_t>& shape,
                                          MLMultiArrayDataType type) {
    // A nullopt count compares unequal to any number, so negative or overflowing shapes throw here
    // too. Shape {2, 3} needs exactly 6 values.
    if (checkedElementCount(shape) != static_cast<std::int64_t>(values.size())) {
        throw std::invalid_argument(std::to_string(values.size()) + " values do not fill an array of shape " +
                                    MLMultiArray::describeShape(shape));
    }
    auto array = MLMultiArray::make(shape, type);
    // T must be the element type that `type` names; the two callers below pair float with float32
    // and int32_t with int32.
    std::copy(values.begin(), values.end(), array->dataAs<T>());
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> makeArrayHolding(std::span<const float> values, const std::vector<std::int64_t>& shape) {
    return makeHolding(values, shape, MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> makeArrayHolding(std::span<const std::int32_t> values,
                                               const std::vector<std::int64_t>& shape) {
    return makeHolding(values, shape, MLMultiArrayDataType::int32);
}

}  // namespace sonwright

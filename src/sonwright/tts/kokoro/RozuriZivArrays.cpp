/*
 * Makes arrays of a given shape and moves values into and out of them, converting between 16-bit
 * and 32-bit floats. The builders all get their memory from makeArray, which zeroes it, aligns it
 * to 64 bytes and leaves spare room at the end. Builders that take a span check the number of
 * values and fill in bulk; those that take an array go through copyOf, which uses bulk copies only
 * where the memory layout permits. A shape or count that does not fit goes to fatalError, whereas
 * a failed allocation throws.
 */
#include "sonwright/tts/kokoro/RozuriZivArrays.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "coreml/Float16.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Gives 0 for a type that makeArray does not lay out itself but leaves to MLMultiArray::make.
std::size_t alignedElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        default: return 0;
    }
}

// An empty shape gives 1, the count of a scalar, and {1, 510, 256} gives 130560.
std::int64_t productOf(const RozuriZivArrays::Shape& shape) {
    std::int64_t product = 1;
    for (const auto dimension : shape) {
        // Dividing the limit tests for overflow before the multiplication, as signed overflow
        // would be undefined. The test for a dimension above 0 keeps the division from dividing by
        // zero.
        if (dimension < 0 || (dimension > 0 && product > INT64_MAX / dimension)) {
            fatalError("Kokoro array shape " + MLMultiArray::describeShape(shape) + " has no element count",
                       "RozuriZivArrays");
        }
        product *= dimension;
    }
    return product;
}

// Runs before the bulk copies, which take their length from the values and not from the array:
// four values for the shape {1, 3} would otherwise write past the shape.
void requireCount(const RozuriZivArrays::Shape& shape, std::size_t count) {
    if (productOf(shape) != static_cast<std::int64_t>(count)) {
        fatalError("Kokoro array of shape " + MLMultiArray::describeShape(shape) + " given " + std::to_string(count) +
                       " values",
                   "RozuriZivArrays");
    }
}

// Copies `source` into `destination` element by element through 32-bit float values.
void genericCopy(const MLMultiArray& source, MLMultiArray& destination, std::int64_t count) {
    // A 32-bit float holds every whole number only up to 16777216, so larger int32 values may be
    // rounded on the way.
    for (std::int64_t i = 0; i < count; ++i) destination.setValue(i, source.value(i).floatValue());
}

bool isFloat(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
}

// Only the element counts must agree, not the shapes, so this also reshapes: a source of shape
// {256} can fill {1, 256}.
RozuriZivArrays::ArrayPtr copyOf(const RozuriZivArrays::Shape& shape, const MLMultiArray& source,
                                 MLMultiArrayDataType type) {
    auto destination = RozuriZivArrays::makeArray(shape, type);
    const auto count = destination->count();
    if (source.count() != count) {
        fatalError("Kokoro array of shape " + MLMultiArray::describeShape(shape) + " copied from " +
                       source.description(),
                   "RozuriZivArrays");
    }
    if (count == 0) return destination;
    const auto n = static_cast<std::size_t>(count);
    // The bulk paths read n neighbouring elements, so a source with padded rows would bring its
    // padding along; such sources, and those that are not 16-bit or 32-bit floats, take the
    // element-wise path below.
    if (RozuriZivArrays::isContiguous(source) && RozuriZivArrays::isContiguous(*destination) &&
        isFloat(source.dataType())) {
        // Once the types differ, the target type alone settles the direction: both are floats, so
        // a float32 target means a 16-bit source, and the last branch is the reverse. This relies
        // on the callers asking for no type but these two.
        if (source.dataType() == type) {
            std::memcpy(destination->dataPointer(), source.dataPointer(), n * source.elementSize());
        } else if (type == MLMultiArrayDataType::float32) {
            coreml::convertHalfToFloat(static_cast<const std::uint16_t*>(source.dataPointer()),
                                       static_cast<float*>(destination->dataPointer()), n);
        } else {
            coreml::convertFloatToHalf(static_cast<const float*>(source.dataPointer()),
                                       static_cast<std::uint16_t*>(destination->dataPointer()), n);
        }
        return destination;
    }
    genericCopy(source, *destination, count);
    return destination;
}

}  // namespace

RozuriZivArrays::ArrayPtr RozuriZivArrays::makeArray(const Shape& shape, MLMultiArrayDataType dataType) {
    const auto elementSize = alignedElementSize(dataType);
    if (elementSize == 0) return MLMultiArray::make(shape, dataType);
    const auto count = productOf(shape);
    // The slack and the rounding are subtracted from the limit instead of added to the size, so
    // the test itself cannot wrap around. productOf never returns a negative count, which keeps
    // the cast exact.
    if (static_cast<std::uint64_t>(count) > (SIZE_MAX - slackBytes - 64) / elementSize) {
        fatalError("Kokoro array shape " + MLMultiArray::describeShape(shape) + " is too large", "RozuriZivArrays");
    }
    // The bytes of the shape alone; the slack is added before rounding, so that a sum of 100
    // becomes 128 and one of 128 stays.
    const std::size_t byteCount = static_cast<std::size_t>(count) * elementSize;
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t allocation = (byteCount + slackBytes + 63) / 64 * 64;
    void* data = std::aligned_alloc(64, allocation);
    if (data == nullptr) {
        throw coreml::MLModelError(coreml::MLModelError::Kind::allocationFailed,
                                   "cannot allocate " + std::to_string(allocation) + " bytes for a Kokoro array");
    }
    // Clears the whole block, slack included, so elements that are not filled later read as zero.
    std::memset(data, 0, allocation);
    // Memory from aligned_alloc is released with free, hence the deleter. The last argument is the
    // size of the whole block in elements, not that of the shape: 128 bytes of float32 give 32.
    return MLMultiArray::wrap(data, shape, dataType, MLMultiArray::contiguousStrides(shape),
                              [](void* memory) { std::free(memory); },
                              static_cast<std::int64_t>(allocation / elementSize));
}

RozuriZivArrays::ArrayPtr RozuriZivArrays::int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MLMultiArrayDataType::int32);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

RozuriZivArrays::ArrayPtr RozuriZivArrays::float32Array(const Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MLMultiArrayDataType::float32);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

RozuriZivArrays::ArrayPtr RozuriZivArrays::float16Array(const Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MLMultiArrayDataType::float16);
    // Narrowing loses precision: a 16-bit float has 11 significant bits and reaches at most 65504.
    coreml::convertFloatToHalf(values.data(), static_cast<std::uint16_t*>(array->dataPointer()), values.size());
    return array;
}

RozuriZivArrays::ArrayPtr RozuriZivArrays::float32Array(const Shape& shape, const MLMultiArray& source) {
    return copyOf(shape, source, MLMultiArrayDataType::float32);
}

RozuriZivArrays::ArrayPtr RozuriZivArrays::float16Array(const Shape& shape, const MLMultiArray& source) {
    return copyOf(shape, source, MLMultiArrayDataType::float16);
}

// Returns the values as 32-bit floats without gaps, whatever the array's strides: contiguous float
// arrays are copied or widened in bulk, and the rest are read one by one.
std::vector<float> RozuriZivArrays::readFloats(const MLMultiArray& array) {
    const auto count = array.count();
    if (count <= 0) return {};
    std::vector<float> values(static_cast<std::size_t>(count));
    if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
        coreml::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), values.data(), values.size());
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.value(i).floatValue();
    }
    return values;
}

// Walks from the last dimension to the first, comparing each stride with the product of the sizes
// behind it. For shape {2, 3}, strides {3, 1} pass, while {4, 1} fail because each row is followed
// by one unused element.
bool RozuriZivArrays::isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (auto i = shape.size(); i-- > 0;) {
        // A dimension of size 1 is never stepped along, so its stride may be anything: shape {1,
        // 3} passes with strides {64, 1}.
        if (shape[i] > 1 && strides[i] != expected) return false;
        expected *= shape[i] > 1 ? shape[i] : 1;
    }
    return true;
}

}  // namespace sonwright

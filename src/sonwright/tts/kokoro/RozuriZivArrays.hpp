#pragma once
// The multi-arrays the Kokoro stages exchange: zero-filled, 64-byte-aligned storage with
// 16 KiB of slack past the last element (room for vector loads that run over the end), row-
// major strides, bulk copies and half/single conversions where both sides are contiguous,
// element-by-element copies otherwise. Stateless; any thread (the arrays themselves are not
// locked).
//
//     auto ids = RozuriZivArrays::int32Array({1, 512}, inputIds);
//     auto floats = RozuriZivArrays::readFloats(*output);

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct RozuriZivArrays {
    RozuriZivArrays() = delete;

    using Shape = coreml::MLMultiArray::Shape;
    using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;

    static constexpr std::size_t slackBytes = 16384;

    // A zero-filled array with row-major strides. 16-bit float, 32-bit float, 32-bit integer
    // and 64-bit float arrays get 64-byte-aligned storage plus slackBytes; other types the
    // runtime's own allocation. Throws coreml::MLModelError when the array cannot be made.
    static ArrayPtr makeArray(const Shape& shape, coreml::MLMultiArrayDataType dataType);

    // Arrays of `shape` holding `values`; the element count must equal the shape's product
    // (a mismatch is a broken invariant and ends the process).
    static ArrayPtr int32Array(const Shape& shape, std::span<const std::int32_t> values);
    static ArrayPtr float32Array(const Shape& shape, std::span<const float> values);
    static ArrayPtr float16Array(const Shape& shape, std::span<const float> values);
    // Arrays of `shape` holding `source`'s elements in row-major order, converted to the
    // destination's type: a byte copy or vectorised conversion when both are contiguous and
    // the source is 16- or 32-bit float, element by element otherwise.
    static ArrayPtr float32Array(const Shape& shape, const coreml::MLMultiArray& source);
    static ArrayPtr float16Array(const Shape& shape, const coreml::MLMultiArray& source);

    // Every element of `array` in row-major order as 32-bit floats; empty for an empty array.
    static std::vector<float> readFloats(const coreml::MLMultiArray& array);

    // Whether the strides are row-major for the shape, ignoring dimensions of length 0 or 1
    // (whose stride never matters). False when shape and strides differ in rank.
    static bool isContiguous(const coreml::MLMultiArray& array);
};

}  // namespace sonwright

#pragma once
// Fast fills and copies of multi-arrays, and touching an array's storage before a model
// reads it. None of these keep state; the arrays are not locked.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

// Reads the first and the last element (by logical index) so both ends of the storage are
// resident; an empty array is left alone.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

// Sets every logical element to `value`; padding is left alone. Contiguous arrays take a
// vectorised fill (a byte clear for zero).
void resetData(coreml::MLMultiArray& array, coreml::Number value);

// Copies `source`'s first destination-count elements into `destination`, both in logical
// row-major order, converting between types: arrays of different shapes or strides but
// enough elements copy element for element. One block move when the layouts and types agree.
// Throws coreml::MLModelError shapeMismatch when `source` has fewer elements than
// `destination`.
void copyData(coreml::MLMultiArray& destination, const coreml::MLMultiArray& source);

// Reads `source`'s first destination-size elements, in logical row-major order, as 32-bit
// floats: one block copy from a contiguous 32-bit float array, element by element (converting)
// from any other. Throws coreml::MLModelError shapeMismatch when `source` has fewer elements.
void readFloats(const coreml::MLMultiArray& source, std::span<float> destination);

// Every element of `source` as a 32-bit float, in logical row-major order.
std::vector<float> readAllFloats(const coreml::MLMultiArray& source);

// The number of elements an array of `shape` holds (1 for an empty shape); nothing when a
// dimension is negative or the count does not fit in 64 bits.
std::optional<std::int64_t> checkedElementCount(std::span<const std::int64_t> shape);

// A contiguous float32 (int32) array of `shape` holding `values` in row-major order. The
// caller has checked that `values` holds checkedElementCount(shape) elements, and reports a
// mismatch in its own error; a mismatch that reaches here throws std::invalid_argument.
std::shared_ptr<coreml::MLMultiArray> makeArrayHolding(std::span<const float> values,
                                                       const std::vector<std::int64_t>& shape);
std::shared_ptr<coreml::MLMultiArray> makeArrayHolding(std::span<const std::int32_t> values,
                                                       const std::vector<std::int64_t>& shape);

}  // namespace sonwright

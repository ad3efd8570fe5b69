#pragma once
// Fast fills and copies of multi-arrays, and touching an array's storage before a model
// reads it. None of these keep state; the arrays are not locked.

#include <span>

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

}  // namespace sonwright

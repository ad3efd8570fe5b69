#pragma once
// Arrays laid out the way the accelerator-facing models read them, and the small array
// operations the decoder needs.
//
// An aligned array has 64-byte-aligned, zero-filled storage, innermost stride 1, and its
// innermost dimension rounded up to a multiple of 16 elements before the outer strides are
// multiplied out: a [1, 640, 1] array has stride 16 on axis 1. Callers read the strides back.

#include <cstdint>
#include <memory>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct TdtArrays {
    // Throws coreml::MLModelError (allocationFailed, invalidArray) when it cannot be had.
    static std::shared_ptr<coreml::MLMultiArray> makeAligned(const coreml::MLMultiArray::Shape& shape,
                                                             coreml::MLMultiArrayDataType dataType);
    // Reads the first and the last element, so the storage is resident before a model reads it.
    static void prefetch(const coreml::MLMultiArray& array);
};

}  // namespace sonwright

#pragma once
// Caller memory at the interpreter's edges: a typed, strided view of an array the caller owns.
// copyIn converts such a view into a compute tensor; copyOut writes a tensor back through the
// view's strides, converting the element type (16-bit floats rounded to nearest even).

#include <cstdint>
#include <string_view>

#include "coreml/mil/ElementType.hpp"
#include "coreml/mil/Tensor.hpp"

namespace coreml {

struct ArrayRef {
    ElementType type = ElementType::fp32;  // fp16, fp32, fp64, int32, int8 (bool and int16 also read)
    Dims shape;
    Dims strides;  // in elements; empty = contiguous row-major
    void* data = nullptr;
};

struct NamedArray {
    std::string_view name;
    ArrayRef array;
};

void copyIn(const ArrayRef& source, Tensor& destination, DType computeType);
void copyOut(const Tensor& source, const ArrayRef& destination);

// Bytes per element of the edge types.
int edgeElementSize(ElementType type);

}  // namespace coreml

#pragma once
// Conversions between plain value lists and the multi-arrays the Supertonic-3 models take
// and give. Pure; any thread.

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct Supertonic3MultiArray {
    Supertonic3MultiArray() = delete;

    // A contiguous array of `shape` holding `values` in order. Throws
    // Supertonic3Error.invalidTensorShape (stage "makeFloat32" / "makeInt32") when the
    // shape's element count (1 for an empty shape) differs from the number of values, or
    // when a dimension is negative or the count overflows.
    static std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                             const std::vector<std::int64_t>& shape);
    static std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                           const std::vector<std::int64_t>& shape);
    // Every element as a float, in row-major order, whatever the element type.
    static std::vector<float> extractFloats(const coreml::MLMultiArray& array);
};

}  // namespace sonwright

#pragma once
// Conversions between plain value lists and the multi-arrays the StyleTTS2 models take and
// give. Pure; any thread.

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct StyleTTS2MultiArray {
    StyleTTS2MultiArray() = delete;

    // A contiguous array of `shape` holding `values` in row-major order. Throws
    // StyleTTS2Error.invalidTensorShape (stage "makeFloat32" / "makeInt32") when the shape's
    // element count (1 for an empty shape) differs from the number of values; a failure to
    // create the array is passed on unchanged.
    static std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                             const std::vector<std::int64_t>& shape);
    static std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                           const std::vector<std::int64_t>& shape);
    // Every element as a float in logical row-major order, converted from any element type.
    static std::vector<float> extractFloats(const coreml::MLMultiArray& array);
    static std::vector<std::int64_t> shape(const coreml::MLMultiArray& array);
};

}  // namespace sonwright

#include "sonwright/tts/styletts2/StyleTTS2MultiArray.hpp"

#include <algorithm>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

namespace {

template <typename T>
std::shared_ptr<coreml::MLMultiArray> make(const std::vector<T>& values, const std::vector<std::int64_t>& shape,
                                           coreml::MLMultiArrayDataType type, const char* stage) {
    std::int64_t count = 1;
    bool fits = true;
    for (const auto dimension : shape) fits = fits && dimension >= 0 && !__builtin_mul_overflow(count, dimension, &count);
    if (!fits || count != static_cast<std::int64_t>(values.size())) {
        throw StyleTTS2Error::invalidTensorShape(
            stage, std::to_string(values.size()) + " values",
            coreml::MLMultiArray::describeShape(shape) + (fits ? " of " + std::to_string(count) + " values" : ""));
    }
    auto array = coreml::MLMultiArray::make(shape, type);
    std::copy(values.begin(), values.end(), array->dataAs<T>());
    return array;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values,
                                                                       const std::vector<std::int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                                                     const std::vector<std::int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    readFloats(array, values);
    return values;
}

std::vector<std::int64_t> StyleTTS2MultiArray::shape(const coreml::MLMultiArray& array) {
    return {array.shape().begin(), array.shape().end()};
}

}  // namespace sonwright

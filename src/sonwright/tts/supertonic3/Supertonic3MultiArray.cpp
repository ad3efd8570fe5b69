#include "sonwright/tts/supertonic3/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace {

template <typename T>
std::shared_ptr<coreml::MLMultiArray> make(const std::vector<T>& values, const std::vector<std::int64_t>& shape,
                                           coreml::MLMultiArrayDataType type, const char* stage) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    if (count != static_cast<std::int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, std::to_string(count) + " (shape " + coreml::MLMultiArray::describeShape(shape) + ")",
            std::to_string(values.size()));
    }
    auto array = coreml::MLMultiArray::make(shape, type);
    std::copy(values.begin(), values.end(), array->dataAs<T>());
    return array;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeFloat32(const std::vector<float>& values,
                                                                         const std::vector<std::int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                                                       const std::vector<std::int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    readFloats(array, values);
    return values;
}

}  // namespace sonwright

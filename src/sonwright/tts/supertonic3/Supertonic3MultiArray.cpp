/*
 * Builds model input arrays from plain vectors and reads model outputs back into vectors of
 * floats. Both builders first check that the values fill the shape exactly, so a mismatch is
 * reported as a Supertonic-3 error naming the builder, before any array is made.
 */
#include "sonwright/tts/supertonic3/Supertonic3MultiArray.hpp"

#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace {

// The family's own error for values that do not fill `shape` (or a shape no array can have).
void requireFilledBy(std::size_t valueCount, const std::vector<std::int64_t>& shape, const char* stage) {
    // The count is empty for a shape no array can have, and an empty optional equals no number, so
    // this one comparison catches both a bad shape and a wrong number of values. A shape of {1,
    // 144, 29} needs 4176 values.
    const auto count = checkedElementCount(shape);
    if (count != static_cast<std::int64_t>(valueCount)) {
        throw Supertonic3Error::invalidTensorShape(
            stage,
            (count ? std::to_string(*count) : std::string("a valid element count")) + " (shape " +
                coreml::MLMultiArray::describeShape(shape) + ")",
            std::to_string(valueCount));
    }
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeFloat32(const std::vector<float>& values,
                                                                         const std::vector<std::int64_t>& shape) {
    requireFilledBy(values.size(), shape, "makeFloat32");
    return makeArrayHolding(std::span<const float>(values), shape);
}

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                                                       const std::vector<std::int64_t>& shape) {
    requireFilledBy(values.size(), shape, "makeInt32");
    return makeArrayHolding(std::span<const std::int32_t>(values), shape);
}

std::vector<float> Supertonic3MultiArray::extractFloats(const coreml::MLMultiArray& array) {
    return readAllFloats(array);
}

}  // namespace sonwright

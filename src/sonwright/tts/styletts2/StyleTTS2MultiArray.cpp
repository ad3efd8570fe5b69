/*
 * Builds model input arrays from flat value lists and reads arrays back into plain vectors. Both
 * makers check the value count against the shape first, so a mismatch surfaces as this family's
 * error, naming the maker, before an array is created.
 */
#include "sonwright/tts/styletts2/StyleTTS2MultiArray.hpp"

#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

namespace {

// The family's own error for values that do not fill `shape` (or a shape no array can have).
void requireFilledBy(std::size_t valueCount, const std::vector<std::int64_t>& shape, const char* stage) {
    // The count is an optional, empty for a shape no array can have. An empty optional differs
    // from every number, so such a shape fails the comparison below too, and the message then
    // leaves out the count. Five values for shape 2 × 3 are reported as "5 values" against the
    // shape "of 6 values".
    const auto count = checkedElementCount(shape);
    if (count != static_cast<std::int64_t>(valueCount)) {
        throw StyleTTS2Error::invalidTensorShape(
            stage, std::to_string(valueCount) + " values",
            coreml::MLMultiArray::describeShape(shape) + (count ? " of " + std::to_string(*count) + " values" : ""));
    }
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values,
                                                                       const std::vector<std::int64_t>& shape) {
    requireFilledBy(values.size(), shape, "makeFloat32");
    return makeArrayHolding(std::span<const float>(values), shape);
}

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                                                     const std::vector<std::int64_t>& shape) {
    requireFilledBy(values.size(), shape, "makeInt32");
    return makeArrayHolding(std::span<const std::int32_t>(values), shape);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const coreml::MLMultiArray& array) {
    return readAllFloats(array);
}

std::vector<std::int64_t> StyleTTS2MultiArray::shape(const coreml::MLMultiArray& array) {
    return {array.shape().begin(), array.shape().end()};
}

}  // namespace sonwright

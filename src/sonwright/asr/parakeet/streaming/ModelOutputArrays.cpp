/*
 * Gives callers a 32-bit view of a model's float output, so their pointer reads need only one
 * element type; null and non-float arrays throw.
 */
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"

#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ModelOutputArrays::float32(const std::shared_ptr<MLMultiArray>& array, std::string_view name) {
    if (!array) throw ASRError::processingFailed("\"" + std::string(name) + "\" is not a multi-array");
    switch (array->dataType()) {
        // No copy is made: the result shares its storage with the model output, so writing through
        // it changes that output too.
        case MLMultiArrayDataType::float32: return array;
        case MLMultiArrayDataType::float16: return MLMultiArray::makeCopy(*array, MLMultiArrayDataType::float32);
        default:
            throw ASRError::processingFailed("\"" + std::string(name) + "\" holds " + array->description() +
                                             "; expected 32- or 16-bit floats");
    }
}

}  // namespace sonwright

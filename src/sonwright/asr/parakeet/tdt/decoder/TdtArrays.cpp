/*
 * Builds padded row-major arrays for the models and touches an array's ends ahead of use.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtArrays.hpp"

namespace sonwright {

std::shared_ptr<coreml::MLMultiArray> TdtArrays::makeAligned(const coreml::MLMultiArray::Shape& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    coreml::MLMultiArray::Shape strides(shape.size(), 1);
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        // Only the innermost dimension is padded. For [1, 640, 1] the 1 becomes 16, giving strides
        // 10240, 16, 1; an empty dimension counts as 1.
        const std::int64_t dimension = i + 1 == shape.size() ? (shape[i] + 15) / 16 * 16 : shape[i];
        step *= std::max<std::int64_t>(dimension, 1);
    }
    return coreml::MLMultiArray::make(shape, dataType, strides);
}

void TdtArrays::prefetch(const coreml::MLMultiArray& array) {
    if (array.count() == 0) return;
    volatile double sink = array.value(0).doubleValue();
    sink = array.value(array.count() - 1).doubleValue();
    (void)sink;
}

}  // namespace sonwright

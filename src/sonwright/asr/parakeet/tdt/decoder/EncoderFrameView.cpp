/*
 * Gives frame-by-frame read access to a three-axis encoder output whichever way its hidden and
 * time axes are ordered. The constructor settles the axes, strides and readable frame count once
 * and rejects what it cannot read, so copyFrame only has to offset a pointer and copy. A frame
 * that is contiguous on both sides is moved as one block; other layouts go through stridedCopy.
 */
#include "sonwright/asr/parakeet/tdt/decoder/EncoderFrameView.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

using coreml::MLMultiArray;

void stridedCopy(const float* source, std::int64_t sourceStride, float* destination, std::int64_t destinationStride,
                 std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)), hiddenSize_(expectedHiddenSize) {
    const auto& shape = array_->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + MLMultiArray::describeShape(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tested first, so it wins when both axes match: [1, 1024, 188] with hidden size
    // 1024 takes axis 2 as time.
    if (expectedHiddenSize == shape[1]) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (expectedHiddenSize == shape[2]) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + MLMultiArray::describeShape(shape) +
                                         ", expected " + std::to_string(expectedHiddenSize));
    }
    timeStride_ = array_->strides()[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = array_->strides()[static_cast<std::size_t>(hiddenAxis_)];
    // Padding frames after validLength stay out of reach: 188 frames with a valid length of 120
    // give 120.
    count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    // The frames are read through a raw float pointer, so another element type would be misread,
    // not converted.
    if (array_->dataType() != coreml::MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(coreml::dataTypeName(array_->dataType())));
    }
    // Strides are never negative in this runtime, so frames start at the storage's origin.
    basePointer_ = array_->dataAs<float>();
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count_) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    // With time stride 1 and hidden stride 192, frame 3 starts at element 3 and its values lie 192
    // apart.
    const float* source = basePointer_ + index * timeStride_;
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    if (hiddenStride_ == 1 && destinationStride == 1) {
        // Allows the two ranges to overlap, which memcpy would not.
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    stridedCopy(source, hiddenStride_, destination, destinationStride, hiddenSize_);
}

}  // namespace sonwright

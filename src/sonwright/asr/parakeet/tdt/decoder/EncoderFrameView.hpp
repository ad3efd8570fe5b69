#pragma once
// A strided view over one encoder output from which one frame at a time is copied into the
// joint network's input.
//
// Accepts [1, H, T] and [1, T, H] layouts of 32-bit floats (H the expected hidden size; when
// both axes have that size, axis 1 is taken as hidden). Holds the array for its lifetime. Every
// failure is ASRError.processingFailed with a message naming what is wrong.

#include <cstdint>
#include <memory>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

class EncoderFrameView {
public:
    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies the hidden vector of frame `index` into `destination`, element i at i × stride.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

    std::int64_t hiddenSize() const { return hiddenSize_; }
    // Frames that may be read: min(frames in the array, valid length).
    std::int64_t count() const { return count_; }
    std::int64_t timeAxis() const { return timeAxis_; }
    std::int64_t hiddenAxis() const { return hiddenAxis_; }
    std::int64_t timeStride() const { return timeStride_; }
    std::int64_t hiddenStride() const { return hiddenStride_; }

private:
    std::shared_ptr<coreml::MLMultiArray> array_;
    std::int64_t hiddenSize_ = 0;
    std::int64_t count_ = 0;
    std::int64_t timeAxis_ = 2;
    std::int64_t hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    const float* basePointer_ = nullptr;
};

// Copies `count` floats from `source` (every sourceStride-th) to `destination` (every
// destinationStride-th).
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination, std::int64_t destinationStride,
                 std::int64_t count);

}  // namespace sonwright

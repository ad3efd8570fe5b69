#pragma once
// The recurrent state of an LS-EEND model: six 32-bit float arrays that the model reads and
// rewrites in place on every call (LSEENDInput binds them as inputs and output backings).
//
//   field         shape                                            input / output name
//   encRetKv      [encNLayers, 1, nHeads, headDim, headDim]         enc_kv / enc_kv_new
//   encRetScale   [encNLayers, 1]                                   enc_scale / enc_scale_new
//   encConvCache  [encNLayers, 1, convKernelSize, nUnits]           enc_conv_cache / …_new
//   cnnWindow     [1, nUnits, 2 × convDelay]                        cnn_window / cnn_window_new
//   decRetKv      [decNLayers, maxNspks, nHeads, headDim, headDim]  dec_kv / dec_kv_new
//   decRetScale   [decNLayers, 1]                                   dec_scale / dec_scale_new
//
// Every array is 64-byte aligned with padded rows (ANEMemoryUtils::createAlignedArray). A
// state owns its arrays exclusively, so it moves but never copies implicitly: two states
// sharing arrays would have the model overwrite both. copy() makes an independent one.
// Not locked: one owner at a time.

#include <array>
#include <memory>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct LSEENDMetadata;

class LSEENDState {
public:
    using Array = std::shared_ptr<coreml::MLMultiArray>;
    static constexpr std::size_t arrayCount = 6;

    // Six zero-filled arrays of the shapes above. Throws LSEENDError initializationFailed
    // for a geometry LSEENDMetadata::validate() refuses, ANEMemoryUtils::ANEMemoryError when
    // the memory cannot be had.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    // Wraps six existing arrays without copying them; none may be null.
    LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow, Array decRetKv,
                Array decRetScale);

    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    const Array& encRetKv() const { return arrays_[0]; }
    const Array& encRetScale() const { return arrays_[1]; }
    const Array& encConvCache() const { return arrays_[2]; }
    const Array& cnnWindow() const { return arrays_[3]; }
    const Array& decRetKv() const { return arrays_[4]; }
    const Array& decRetScale() const { return arrays_[5]; }
    void setEncRetKv(Array array) { arrays_[0] = std::move(array); }
    void setEncRetScale(Array array) { arrays_[1] = std::move(array); }
    void setEncConvCache(Array array) { arrays_[2] = std::move(array); }
    void setCnnWindow(Array array) { arrays_[3] = std::move(array); }
    void setDecRetKv(Array array) { arrays_[4] = std::move(array); }
    void setDecRetScale(Array array) { arrays_[5] = std::move(array); }

    // The six arrays in the order of the table above.
    const std::array<Array, arrayCount>& arrays() const { return arrays_; }

    // Zeroes every element of the six arrays in place; the arrays stay the same objects.
    void reset();
    // A new state with new aligned arrays holding the same values. Throws
    // ANEMemoryUtils::ANEMemoryError when the memory cannot be had (nothing is kept then).
    LSEENDState copy() const;
    // Copies the values of the six arrays into `destination`'s arrays (same shapes); nothing
    // is allocated. Throws ANEMemoryUtils::ANEMemoryError invalidShape when a shape differs.
    void copyTo(LSEENDState& destination) const;

private:
    std::array<Array, arrayCount> arrays_;
};

}  // namespace sonwright

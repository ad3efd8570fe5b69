#pragma once
// The greedy step of the frame-synchronous recognisers: the highest-scoring vocabulary entry
// at every frame of a [batch, frames, vocabulary] logits array.
//
// Among equal maxima the lowest index wins (a signed comparison: the largest logit, not the
// largest magnitude), and a NaN never wins. Every read is checked against the storage, so a wrong shape, stride or
// frame count fails with ASRError.processingFailed instead of reading past the end. Pure
// functions; any thread may call them.

#include <cstdint>
#include <span>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct LogitsArgmax {
    // The index of the largest logit at each of the first `frames` frames of a [batch, frames,
    // vocabulary] array (only the first batch entry is read). 32- and 16-bit float logits are
    // accepted; another element type, fewer than three dimensions, a vocabulary axis that is
    // not contiguous, or `frames` outside [0, frame count] fail with ASRError.processingFailed.
    static std::vector<std::int64_t> argmaxPerFrame(const coreml::MLMultiArray& logits, std::int64_t frames);

    // Frame f holds the `vocabularySize` consecutive values that start at f × frameStride.
    static std::vector<std::int64_t> argmaxPerFrame(std::span<const float> storage, std::int64_t vocabularySize,
                                                    std::int64_t frameStride, std::int64_t frames);
    // The same over 16-bit float storage (IEEE half-precision bit patterns), widened once.
    static std::vector<std::int64_t> argmaxPerFrameHalf(std::span<const std::uint16_t> storage,
                                                        std::int64_t vocabularySize, std::int64_t frameStride,
                                                        std::int64_t frames);
    // Index of the largest of `values`, the lowest index on ties; NaNs are passed over (0 when
    // every value is NaN); -1 when empty.
    static std::int64_t argmax(const float* values, std::int64_t count);

    // Index, by logical linear index, of the largest element of the whole array, read as floats
    // whatever its element type (see FloatReader); ties and NaNs as above; 0 when the array is
    // empty. For the autoregressive decoders, whose projection gives one row of scores.
    static std::int64_t argmax(const coreml::MLMultiArray& logits);
};

}  // namespace sonwright

#pragma once
// The front half the offline feature-bucket recognisers share: the waveform scaled into the
// 16-bit range for the preprocessor, the choice of a fixed encoder length, and the feature
// frames copied into a zero-padded input of that length.
//
//     const auto bucket = BucketedInput::pickBucket(buckets, frames);
//     auto speech = BucketedInput::paddedFeatures(*features, frames, bucket, 560, "Paraformer");
//
// Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct BucketedInput {
    BucketedInput() = delete;

    // The first of `buckets` (ascending) not below `frames`; the last when `frames` is above
    // them all; the first for zero or fewer frames.
    static std::int64_t pickBucket(std::span<const std::int64_t> buckets, std::int64_t frames);

    // A [1, N] float32 array holding every sample × `scale`.
    static std::shared_ptr<coreml::MLMultiArray> scaledWaveform(std::span<const float> audio, float scale);

    // A zero-filled [1, bucket, width] float32 array whose first frames × width values are the
    // first values of `features` in logical order (one block copy for contiguous float32).
    // `features` must be [1, ≥ frames, width]: anything else is refused with
    // ASRError.processingFailed naming the family's preprocessor output `features` and its shape.
    static std::shared_ptr<coreml::MLMultiArray> paddedFeatures(const coreml::MLMultiArray& features,
                                                                std::int64_t frames, std::int64_t bucket,
                                                                std::int64_t width, std::string_view family);

    // A one-element int32 array.
    static std::shared_ptr<coreml::MLMultiArray> int32Value(std::int32_t value);
};

}  // namespace sonwright

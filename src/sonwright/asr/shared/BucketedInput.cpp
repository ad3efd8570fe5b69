/*
 * Prepares the arrays for recognisers whose encoders accept only certain fixed lengths. The
 * waveform is scaled for the preprocessor; the frame count that comes out selects a bucket, and
 * the frames are copied into an input of that length. The functions share no state, but
 * paddedFeatures depends on the caller passing a bucket that holds all the frames.
 */
#include "sonwright/asr/shared/BucketedInput.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::int64_t BucketedInput::pickBucket(std::span<const std::int64_t> buckets, std::int64_t frames) {
    // With buckets 100, 200 and 400, 150 frames give 200, while 500 frames give 400. That last
    // result is too small for paddedFeatures, so the caller has to limit the frame count first.
    for (const auto bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return buckets.empty() ? 0 : buckets.back();
}

std::shared_ptr<MLMultiArray> BucketedInput::scaledWaveform(std::span<const float> audio, float scale) {
    auto waveform = MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    std::transform(audio.begin(), audio.end(), waveform->dataAs<float>(), [scale](float s) { return s * scale; });
    return waveform;
}

std::shared_ptr<MLMultiArray> BucketedInput::paddedFeatures(const MLMultiArray& features, std::int64_t frames,
                                                             std::int64_t bucket, std::int64_t width,
                                                             std::string_view family) {
    const auto& shape = features.shape();
    // Surplus frames in the features are accepted and left out of the copy. The test against
    // bucket keeps the copy from running past the end of the destination.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frames || shape[2] != width || frames > bucket) {
        throw ASRError::processingFailed(std::string(family) + " preprocessor output `features` has shape " +
                                         MLMultiArray::describeShape(shape) + "; the recogniser reads [1, " +
                                         std::to_string(frames) + ", " + std::to_string(width) + "]");
    }
    // Rows from frames onward are not written below, so the padding relies on this array starting
    // out as zeros.
    auto speech = MLMultiArray::make({1, bucket, width}, MLMultiArrayDataType::float32);
    float* destination = speech->dataAs<float>();
    const std::int64_t count = frames * width;
    // Without gaps in the storage, row t starts at t × width on both sides, so one copy covers all
    // rows.
    if (features.dataType() == MLMultiArrayDataType::float32 && features.isContiguous()) {
        std::memcpy(destination, features.dataPointer(), static_cast<std::size_t>(count) * sizeof(float));
        return speech;
    }
    // Another element type or layout: frame by frame through the strides.
    const FloatReader reader(features);
    const auto& strides = features.strides();
    // The source moves by its own strides and the destination by width: with strides[1] of 576 and
    // a width of 560, frame 2 is read from offset 1152 and written at 1120.
    for (std::int64_t t = 0; t < frames; ++t) reader.readRun(t * strides[1], strides[2], width, destination + t * width);
    return speech;
}

std::shared_ptr<MLMultiArray> BucketedInput::int32Value(std::int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

}  // namespace sonwright

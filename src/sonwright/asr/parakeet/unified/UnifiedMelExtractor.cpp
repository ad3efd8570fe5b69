/*
 * Turns one fixed-length audio window into the encoder's mel array and its count of real frames.
 * make fixes the geometry once; features then checks the window against it, computes a frame-major
 * spectrogram, normalises that buffer in place and transposes it into the model's order.
 * Normalisation has to come before the transpose, because it walks the buffer as frames of nMels
 * values.
 */
#include "sonwright/asr/parakeet/unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t nMels, std::int64_t windowSamples) {
    constexpr std::int64_t sampleRate = 16'000;
    constexpr std::int64_t nFFT = 512;
    constexpr std::int64_t winLength = 400;
    constexpr std::int64_t padTo = 1;
    auto spectrogram = std::make_shared<AudioMelSpectrogram>(
        sampleRate, nMels, nFFT, hop, winLength, AudioMelSpectrogram::defaultPreemph, padTo,
        AudioMelSpectrogram::defaultLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false);
    // Centred framing yields one frame more than the whole hops in the window: 94720 / 160 + 1 =
    // 593.
    return {std::move(spectrogram), nMels, hop, windowSamples, windowSamples / hop + 1};
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> UnifiedMelExtractor::features(
    std::span<const float> window, std::int64_t validCount) const {
    const auto size = static_cast<std::int64_t>(window.size());
    // totalFrames was derived from windowSamples, so shorter audio has to arrive zero-padded, with
    // validCount telling where the real part ends.
    if (size != windowSamples) {
        throw ASRError::processingFailed("The unified mel window holds " + std::to_string(size) + " samples; expected " +
                                         std::to_string(windowSamples));
    }
    if (validCount < 0 || validCount > size) {
        throw ASRError::processingFailed("The unified mel window's valid count " + std::to_string(validCount) +
                                         " lies outside 0 ... " + std::to_string(size));
    }
    auto flat = mel->computeFlatTransposed(window, 0, AudioMelSpectrogram::PaddingMode::center, totalFrames);
    // The division rounds down, so a partial hop does not count: 1000 real samples give 6 frames
    // and 159 give 0. A full window of 94720 gives 592 of its 593 frames, so the last one is
    // treated as padding.
    const std::int64_t validFrames = std::min(totalFrames, validCount / hopLength);
    normalizePerFeature(flat.mel, nMels, totalFrames, validFrames);

    // One pass writing the model's band-major order.
    auto features = MLMultiArray::make({1, nMels, totalFrames}, MLMultiArrayDataType::float32);
    float* out = features->dataAs<float>();
    const float* in = flat.mel.data();
    for (std::int64_t t = 0; t < totalFrames; ++t) {
        // Band m of frame t moves from t * nMels + m to m * totalFrames + t. With 128 bands and
        // 593 frames, band 1 of frame 2 goes from index 257 to 595.
        const float* frame = in + t * nMels;
        for (std::int64_t m = 0; m < nMels; ++m) out[m * totalFrames + t] = frame[m];
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(validFrames);
    return {std::move(features), std::move(length)};
}

void UnifiedMelExtractor::normalizePerFeature(std::span<float> frameMajor, std::int64_t nMels, std::int64_t frames,
                                              std::int64_t validFrames) {
    // Without a real frame there are no statistics to form. Returning here also keeps a negative
    // count out of the pointer arithmetic of the last fill.
    if (validFrames < 1) {
        std::fill(frameMajor.begin(), frameMajor.end(), 0.0f);
        return;
    }
    validFrames = std::min(validFrames, frames);
    const auto bands = static_cast<std::size_t>(nMels);
    std::vector<float> mean(bands, 0.0f);
    std::vector<float> scale(bands, 0.0f);
    float* data = frameMajor.data();
    // Frame by frame, so every pass walks the buffer in memory order.
    for (std::int64_t t = 0; t < validFrames; ++t) {
        const float* frame = data + t * nMels;
        for (std::size_t m = 0; m < bands; ++m) mean[m] += frame[m];
    }
    const auto count = static_cast<float>(validFrames);
    for (auto& value : mean) value /= count;
    for (std::int64_t t = 0; t < validFrames; ++t) {
        const float* frame = data + t * nMels;
        for (std::size_t m = 0; m < bands; ++m) {
            const float deviation = frame[m] - mean[m];
            scale[m] += deviation * deviation;
        }
    }
    // The n - 1 divisor would be 0 for a single frame, so 1 stands in; that frame's deviations are
    // 0 and it normalises to 0.
    const float divisor = validFrames > 1 ? static_cast<float>(validFrames - 1) : 1.0f;
    // scale changes here from a sum of squares to a reciprocal, so the last pass can multiply. For
    // values 1 and 3 the sum is 2 and the deviation about 1.414, giving about -0.707 and 0.707.
    // The 1e-5 keeps a constant band finite.
    for (auto& value : scale) value = 1.0f / (std::sqrt(value / divisor) + 1e-5f);
    for (std::int64_t t = 0; t < validFrames; ++t) {
        float* frame = data + t * nMels;
        for (std::size_t m = 0; m < bands; ++m) frame[m] = (frame[m] - mean[m]) * scale[m];
    }
    // Padding frames took no part in the mean or deviation, so their raw log values are
    // overwritten rather than scaled.
    std::fill(data + validFrames * nMels, data + frames * nMels, 0.0f);
}

}  // namespace sonwright

#pragma once
// The mel front end of the unified Parakeet encoders: one fixed window of 16 kHz samples in,
// a [1, nMels, totalFrames] log-mel array normalised per band over its real frames out.
//
//     auto mel = UnifiedMelExtractor::make(config.melFeatures, config.windowSamples());
//     auto [features, length] = mel.features(window, validCount);   // "mel", "mel_length"
//
// Log-mel: 512-point FFT, 160-sample hop, symmetric 400-point Hann window, pre-emphasis 0.97,
// 0 to 8 kHz, log(energy + 2^-24), centred framing, totalFrames = windowSamples / 160 + 1.
// Each band's frames [0, validFrames) become (value − mean) / (unbiased std + 1e-5); later
// frames, and every frame when there is none valid, are 0.
//
// Copies share one spectrogram object with scratch buffers: one extractor (and its copies)
// runs one computation at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

class AudioMelSpectrogram;

struct UnifiedMelExtractor {
    static constexpr std::int64_t hop = 160;

    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 128;
    std::int64_t hopLength = hop;
    std::int64_t windowSamples = 0;
    std::int64_t totalFrames = 0;

    // Throws AudioMelSpectrogramError for nMels below 1.
    static UnifiedMelExtractor make(std::int64_t nMels, std::int64_t windowSamples);

    // `window` holds exactly windowSamples samples, the first `validCount` real (the rest
    // zeros). Returns the float32 mel [1, nMels, totalFrames] (band-major) and the int32 [1]
    // count of valid frames min(totalFrames, validCount / 160). Throws ASRError
    // processingFailed for a window of another length or a validCount outside 0 … its length.
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>> features(
        std::span<const float> window, std::int64_t validCount) const;

    // Normalises a frame-major buffer of `frames` × `nMels` values in place, as above.
    static void normalizePerFeature(std::span<float> frameMajor, std::int64_t nMels, std::int64_t frames,
                                    std::int64_t validFrames);
};

}  // namespace sonwright

#pragma once
// The log-mel front end of the Nemotron streaming models (the English engine and the
// multilingual recogniser build it alike): 16 kHz samples in, natural-log mel energies plus
// 2^-24 out, [1, nMels, T] with the frames of one band contiguous.
//
//     auto extractor = NemotronMelExtractor::make(config.melFeatures);
//     auto mel = extractor.melSpectrogram(chunk);   // 35,840 samples → [1, 128, 225]
//
// Parameters: 512-point FFT, 160-sample hop, symmetric 400-point Hann window, pre-emphasis 0.97,
// 0 Hz to 8 kHz. Every call stands alone: the first sample is pre-emphasised against 0 and the
// samples are centred with zeros at both ends, so T = ⌊(N + 112) / 160⌋ + 1 for N ≥ 1 samples
// and 1 (all zero) for none.
//
// Copies share one spectrogram object, which reuses scratch buffers: one extractor (and its
// copies) must not run two computations at once. Keep one extractor per concurrent computation.

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

class AudioMelSpectrogram;

struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 128;
    std::int64_t hopLength = 160;  // carried for callers; melSpectrogram does not read it

    // An extractor with its own spectrogram object for `melFeatures` bands. Throws
    // AudioMelSpectrogramError when `melFeatures` is below 1.
    static NemotronMelExtractor make(std::int64_t melFeatures);

    // A new 32-bit float array [1, nMels, T] of `samples` (16 kHz mono). Throws
    // coreml::MLModelError when the array cannot be made.
    std::shared_ptr<coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;
};

}  // namespace sonwright

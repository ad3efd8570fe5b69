#pragma once
// The normalised log-mel spectrogram of a StyleTTS2 reference recording: an HTK mel bank laid
// out for `filterSampleRate` (16 kHz in this family, though the audio is at 24 kHz), a
// centred periodic Hann window, reflect padding by half a transform, then
// (ln(energy + logEpsilon) − mean) / std per band and frame.
//
//     StyleTTS2MelExtractor extractor = StyleTTS2MelExtractor::standard();
//     auto [mel, frames] = extractor.compute(samples);  // band m, frame t at m · frames + t
//
// Immutable after construction; compute() uses working buffers of its own, so concurrent
// calls on one extractor are safe.

#include <cstdint>
#include <vector>

namespace sonwright {

struct StyleTTS2Mel {
    std::vector<float> mel;  // nMels × frames, band-major
    std::int64_t frames = 0;
};

class StyleTTS2MelExtractor {
public:
    // Throws StyleTTS2Error.invalidTensorShape (stage "mel") when a size is below 1 or the
    // window is longer than the transform.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    // The family's analysis: 2048, 1200, 300, 80 bands for 16 kHz, (ln(e + 0.00001) + 4) / 4.
    static StyleTTS2MelExtractor standard();

    // L samples give L / hopLength + 1 frames (with the padding, at least one).
    StyleTTS2Mel compute(const std::vector<float>& audio) const;

    // Mirror padding by `padding` on each side without repeating the edge sample, with the
    // index clamped to the signal when it is shorter than padding + 1; an empty signal gives
    // 2 · padding zeros.
    static std::vector<float> reflectPad(const std::vector<float>& samples, std::size_t padding);

    int nFFT() const { return nFFT_; }
    int nFreqBins() const { return nFFT_ / 2 + 1; }
    int nMels() const { return nMels_; }
    const std::vector<float>& window() const { return window_; }
    // nMels rows of nFreqBins weights.
    const std::vector<float>& melFilterbankFlat() const { return filterbank_; }

private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEpsilon_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
    // The bins [first, last) where each band has weight, so a band costs only its own span.
    std::vector<std::pair<int, int>> bandSpans_;
};

}  // namespace sonwright

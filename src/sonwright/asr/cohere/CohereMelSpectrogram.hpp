#pragma once
// The Cohere front end: 16 kHz samples in, per-bin normalised log-mel frames out (Slaney mel
// scale with area normalisation, symmetric Hann window centred in the transform, zero
// centring, optional pre-emphasis).
//
//     CohereMelSpectrogram mel({.sampleRate = 16000, .winLength = 400, .hopLength = 160,
//                               .nMels = 128, .fMin = 0, .fMax = 8000, .preemph = 0.97f,
//                               .magPower = 2, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f});
//     auto output = mel.compute(samples);    // output.mel[row][frame], output.validFrames
//     auto fixed = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
//
// Samples / hopLength + 1 frames; the first samples / hopLength carry audio and are
// normalised per mel row (when there are at least two of them), the rest are 0. All
// arithmetic is in 32-bit floats.
//
// Immutable after construction; compute() may be called from any thread (calls sharing the
// object's transform take turns).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform {
class RealFFT;
}

namespace sonwright {

class CohereMelSpectrogram {
public:
    struct Config {
        std::int64_t sampleRate = 0;  // Hz; only the filter frequencies depend on it
        std::int64_t winLength = 0;   // window in samples; at least 2
        std::int64_t hopLength = 0;   // frame step in samples; at least 1
        std::int64_t nMels = 0;       // mel rows; at least 1
        float fMin = 0;               // lowest filter frequency, Hz
        float fMax = 0;               // highest filter frequency, Hz
        float preemph = 0;            // 0 switches pre-emphasis off
        float magPower = 0;           // exponent of each bin's magnitude
        float logZeroGuard = 0;       // added to each mel energy before the logarithm
        float cmvnEpsilon = 0;        // added to each row's standard deviation
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of frames
        std::int64_t validFrames = 0;         // leading frames that carry audio
    };

    struct PaddedMel {
        std::vector<std::vector<float>> mel;
        std::int64_t featureLength = 0;
    };

    // Builds the window, the filter bank and the transform of nFFT points (the smallest power of
    // two, from 2, that holds the window). Throws CohereAsrError invalidInput for a hopLength
    // below 1, a winLength below 2 or an nMels below 1, naming the field, and with "vDSP.FFT
    // setup failed for n=" + nFFT when the transform cannot be planned.
    explicit CohereMelSpectrogram(const Config& config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    std::int64_t nFFT() const { return nFFT_; }
    // The window centred in nFFT zeros.
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    // nMels rows of nFFT / 2 + 1 weights.
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    Output compute(std::span<const float> audio) const;
    // max(0, samples) / hopLength: the frames compute() reports as valid.
    std::int64_t validFrameCount(std::int64_t samples) const;

    // The rows brought to `fixedFrames` frames (cut, or padded with zeros after the first
    // row's length) and featureLength = min(fixedFrames, validFrames); no rows give the input
    // and 0.
    static PaddedMel padOrTruncate(std::vector<std::vector<float>> mel, std::int64_t validFrames,
                                   std::int64_t fixedFrames);

private:
    static std::vector<std::vector<float>> slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT,
                                                           std::int64_t nMels, float fMin, float fMax);

    Config config_;
    std::int64_t nFFT_ = 0;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<std::pair<std::int64_t, std::int64_t>> filterRanges_;  // [first, end) of each row's nonzero bins
    mutable std::mutex fftMutex_;
    std::unique_ptr<platform::RealFFT> fft_;
};

}  // namespace sonwright

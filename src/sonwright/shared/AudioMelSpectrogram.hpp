#pragma once
// The log-mel front end of the recognition and diarization models: mono float samples in,
// natural-log mel band energies out (Slaney mel scale and area normalisation, Hann window,
// unscaled power spectrum, optional pre-emphasis).
//
// Build one object per parameter set; it makes its window, filterbank and FFT plan once and
// reuses its scratch buffers for every frame. Three output forms: compute() (1 × nMels × T
// nested arrays, no padding or pre-emphasis), computeFlat() (mel-major, centred) and
// computeFlatTransposed() (frame-major, centred or pre-padded, optionally to a given frame
// count). makeMelArray() and fillMelArray() put a flat result into a model's input array in
// either order. Frames are transformed in batches; each band then sums only the bins its
// triangle covers, on the calling thread.
//
// Not safe for concurrent calls: every call uses the object's scratch buffers. Give each
// thread or stream its own object.

#include "coreml/MLMultiArray.hpp"
#include "platform/FFT.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/KindedError.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sonwright {

// Parameters no spectrogram can be built from; what() names the field and the value.
enum class AudioMelSpectrogramErrorKind { invalidParameter };

class AudioMelSpectrogramError : public KindedError<AudioMelSpectrogramErrorKind> {
public:
    explicit AudioMelSpectrogramError(std::string description) : KindedError(Kind::invalidParameter, std::move(description)) {}
};

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };
    // The order of values: melMajor is [1, nMels, T], the frames of one band contiguous (as
    // computeFlat returns them); frameMajor is [1, T, nMels], the bands of one frame
    // contiguous (as computeFlatTransposed returns them).
    enum class Layout { melMajor, frameMajor };

    static constexpr float defaultPreemph = 0.97f;
    // 2^-24, the smallest positive half-precision subnormal.
    static constexpr float defaultLogFloor = 5.9604645e-8f;

    struct Result {
        std::vector<std::vector<std::vector<float>>> mel;  // 1 × nMels × T
        std::int64_t melLength = 0;                        // T
    };
    struct FlatResult {
        std::vector<float> mel;          // nMels × numFrames (mel-major) or numFrames × nMels
        std::int64_t melLength = 0;      // T, the frames computed
        std::int64_t numFrames = 0;      // T rounded up to a multiple of padTo (at least 1)
    };

    // Requires sampleRate > 0, nMels ≥ 1, nFFT ≥ 1, hopLength ≥ 1 and 1 ≤ winLength ≤ nFFT;
    // throws AudioMelSpectrogramError otherwise. A padTo below 1 is taken as 1.
    explicit AudioMelSpectrogram(std::int64_t sampleRate = ASRConstants::sampleRate, std::int64_t nMels = 128,
                                 std::int64_t nFFT = 512, std::int64_t hopLength = 160, std::int64_t winLength = 400,
                                 float preemph = defaultPreemph, std::int64_t padTo = 1,
                                 float logFloor = defaultLogFloor, LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);

    // T = (N − winLength) / hopLength + 1 frames (truncating), each window at the start of
    // its FFT buffer; empty with melLength 0 when T ≤ 0.
    Result compute(std::span<const float> audio);
    // Centred (nFFT/2 zeros each side), pre-emphasised with `lastAudioSample` as the sample
    // before the first; output index m × numFrames + t, frames from T on hold 0.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    // As computeFlat but frame-major (index t × nMels + m). In prePadded mode nothing is
    // added around the signal. With `expectedFrameCount` exactly that many frames are
    // computed; frames wholly past the signal hold the log of the floor.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<std::int64_t> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center);
    }
    // The frames computeFlatTransposed gives in prePadded mode without an expected count,
    // written frame-major into `out` (resized to frames × nMels; no allocation once it has
    // room, and none for the signal when there is no pre-emphasis). Returns the frame count.
    std::int64_t computePrePaddedFrameMajor(std::span<const float> audio, float lastAudioSample, std::vector<float>& out);

    // A new 32-bit float array of shape [1, nMels, numFrames] (melMajor) or [1, numFrames,
    // nMels] (frameMajor) holding `result`, whose order `resultLayout` gives.
    std::shared_ptr<coreml::MLMultiArray> makeMelArray(const FlatResult& result, Layout resultLayout,
                                                       Layout arrayLayout) const;
    // Writes `result` into `destination`, a 32- or 16-bit float array of shape [1, nMels, F]
    // (melMajor) or [1, F, nMels] (frameMajor) with any strides: frames below
    // min(F, numFrames) from the result, later frames 0. Throws coreml::MLModelError:
    // shapeMismatch for another shape or F < melLength, mistypedInput for another type.
    void fillMelArray(const FlatResult& result, Layout resultLayout, coreml::MLMultiArray& destination,
                      Layout arrayLayout) const;

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t nFFT() const { return nFFT_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t winLength() const { return winLength_; }
    std::int64_t nMels() const { return nMels_; }
    std::int64_t padTo() const { return padTo_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    bool windowPeriodic() const { return windowPeriodic_; }

    static float hzToMel(float hz);
    static float melToHz(float mel);

private:
    static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                               std::int64_t sampleRate, float fMin, float fMax);
    // Frames t = 0 … frames − 1 of `signal`: frame t takes min(size − start, winLength)
    // samples from start = t × hopLength + sourceOffset, windowed, at `windowOffset` in its
    // FFT buffer. Writes the log energies into `out` in the given layout; mel-major rows are
    // `stride` frames long.
    void computeFrames(std::span<const float> signal, std::int64_t frames, std::int64_t sourceOffset,
                       std::int64_t windowOffset, Layout layout, float* out, std::int64_t stride);
    float logEnergy(float energy) const;
    std::vector<float> preemphasised(std::span<const float> audio, float lastAudioSample, std::int64_t pad, bool apply) const;
    FlatResult emptyResult() const { return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1}; }
    std::int64_t paddedCount(std::int64_t frames) const { return padTo_ * ((frames + padTo_ - 1) / padTo_); }

    std::int64_t sampleRate_;
    std::int64_t nFFT_;
    std::int64_t hopLength_;
    std::int64_t winLength_;
    float fMin_;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    std::int64_t nMels_;
    std::int64_t padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::vector<std::pair<std::int64_t, std::int64_t>> bandRanges_;  // [first, end) of each band's nonzero bins
    platform::RealFFT fft_;
    std::vector<float> powerBlock_;  // batch × (nFFT/2 + 1)
    std::vector<float> signalScratch_;  // pre-emphasised signal of computePrePaddedFrameMajor
};

}  // namespace sonwright

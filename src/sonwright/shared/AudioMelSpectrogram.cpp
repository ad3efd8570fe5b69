/*
 * Turns audio samples into log mel energies: overlapping windowed frames go through a batched FFT,
 * the power spectrum is weighted by triangular mel bands, and the logarithm is taken with a floor.
 * The constructor checks the parameters and builds the window and filterbank once; the compute
 * methods differ in padding, pre-emphasis and layout but all hand their signal to computeFrames.
 * That method works in the object's own FFT buffers and power block, so calls on one object must
 * not overlap. Flat results can then be copied into a Core ML array by makeMelArray or
 * fillMelArray.
 */
#include "sonwright/shared/AudioMelSpectrogram.hpp"

#include "coreml/Float16.hpp"
#include "coreml/MLModelError.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace sonwright {

namespace {

// Frames transformed per FFT batch and per filterbank product.
constexpr std::int64_t batchFrames = 32;
// Outputs above 2^31 values (8 GiB) are refused rather than attempted.
constexpr std::int64_t maxFrames = std::int64_t{1} << 31;

// Hands `sampleRate` back unchanged so that the whole check can run inside the constructor's
// initialiser list, before the tables are sized from these values.
std::int64_t validated(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT, std::int64_t hopLength,
                       std::int64_t winLength) {
    auto refuse = [](const char* field, std::int64_t value, const char* allowed) {
        throw AudioMelSpectrogramError(std::string("Invalid mel spectrogram parameter ") + field + " = " +
                                       std::to_string(value) + ": " + allowed);
    };
    if (sampleRate <= 0) refuse("sampleRate", sampleRate, "must be positive");
    if (nMels < 1 || nMels > 4096) refuse("nMels", nMels, "must be from 1 to 4096");
    if (nFFT < 1 || nFFT > (1 << 20)) refuse("nFFT", nFFT, "must be from 1 to 1048576");
    // The frame counts divide by the hop, so zero must not get through.
    if (hopLength < 1) refuse("hopLength", hopLength, "must be at least 1");
    // A window no longer than the FFT keeps the centring offset (nFFT - winLength) / 2 from going
    // negative and the windowed samples inside their frame.
    if (winLength < 1 || winLength > nFFT) refuse("winLength", winLength, "must be from 1 to nFFT");
    return sampleRate;
}

}  // namespace

// Members initialise in the order the class declares them, not the order written here:
// `sampleRate_` has to come before the tables for the check to run first, `fMin_` and `fMax_`
// before the filterbank, and `fft_` before `powerBlock_`. A `padTo` below 1 is raised to 1 rather
// than refused.
AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(validated(sampleRate, nMels, nFFT, hopLength, winLength)),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0),
      fMax_(static_cast<float>(sampleRate) / 2),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max<std::int64_t>(1, padTo)),
      windowPeriodic_(windowPeriodic),
      hannWindow_(createHannWindow(winLength, windowPeriodic)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_)),
      fft_(static_cast<std::size_t>(nFFT), static_cast<std::size_t>(batchFrames)),
      powerBlock_(static_cast<std::size_t>(batchFrames) * fft_.binCount()) {
    // The bands are laid end to end, binCount() weights apiece, which is the row step
    // computeFrames uses to find band m.
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * fft_.binCount());
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        const auto nonzero = [](float w) { return w != 0.0f; };
        const auto firstBin = std::find_if(row.begin(), row.end(), nonzero);
        // base() of the reverse hit points one past the last nonzero weight, so the range is half
        // open: weights 0, 0, 0.3, 0.7, 0.2, 0 give [2, 5). For a row of zeros the search ends at
        // begin(), and the test below stores an empty range, so that band's energy is 0.
        const auto lastBin = std::find_if(row.rbegin(), row.rend(), nonzero).base();
        bandRanges_.emplace_back(firstBin - row.begin(), firstBin < lastBin ? lastBin - row.begin() : firstBin - row.begin());
    }
}

// Raised cosine from 0 up to 1 and back. The periodic form divides by the length and leaves out
// the closing zero: length 4 gives 0, 0.5, 1, 0.5. The symmetric form divides by length - 1 and
// ends on zero: length 5 gives 0, 0.5, 1, 0.5, 0.
std::vector<float> AudioMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
    if (length <= 0) return {};
    // A symmetric window of one sample would divide by zero: it is the single peak value.
    if (length == 1 && !periodic) return {1.0f};
    const auto denominator = static_cast<float>(periodic ? length : length - 1);
    constexpr float twoPi = 6.2831855f;
    std::vector<float> window(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i)
        window[static_cast<std::size_t>(i)] = (1 - std::cos(static_cast<float>(i) * twoPi / denominator)) * 0.5f;
    return window;
}

// Linear below 1000 Hz and logarithmic from there on, with both branches meeting at about 15 mel.
// For example 500 Hz gives 7.5 mel and 2000 Hz gives 15 + 0.6931 / 0.06875, about 25.08. The
// constants must match those in melToHz.
float AudioMelSpectrogram::hzToMel(float hz) {
    if (hz >= 1000) return 15.000001f + std::log(hz / 1000) / 0.068751775f;
    return hz / 66.666664f;
}

// Inverse of hzToMel; it switches branch at the mel value that belongs to 1000 Hz, so 25.08 mel
// comes back as about 2000 Hz.
float AudioMelSpectrogram::melToHz(float mel) {
    if (mel >= 15.000001f) return std::exp((mel - 15.000001f) * 0.068751775f) * 1000;
    return mel * 66.666664f;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                                         std::int64_t sampleRate, float fMin, float fMax) {
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // nMels + 2 points evenly spaced in mel: band m rises from point m to its peak at m + 1 and
    // falls to m + 2, so neighbouring bands overlap.
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i)
        hz[static_cast<std::size_t>(i)] =
            melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    // A real signal's spectrum has nFFT / 2 + 1 distinct bins. At 16,000 Hz with nFFT 512 that is
    // 257 bins, 31.25 Hz apart.
    const std::int64_t bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (std::int64_t j = 0; j < bins; ++j)
        binHz[static_cast<std::size_t>(j)] = static_cast<float>(sampleRate * j) / static_cast<float>(nFFT);

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins)));
    for (std::size_t m = 0; m < bank.size(); ++m) {
        const float left = hz[m], centre = hz[m + 1], right = hz[m + 2];
        // Scales each triangle to unit area, so wide high bands do not outweigh narrow low ones.
        // With edges 0, 100 and 200 Hz the peak is 2 / 200 = 0.01, and a bin at 50 Hz gets 0.005.
        const float norm = 2 / (right - left);
        for (std::size_t j = 0; j < binHz.size(); ++j) {
            const float f = binHz[j];
            if (left <= f && f < centre) bank[m][j] = norm * (f - left) / (centre - left);
            else if (centre <= f && f <= right) bank[m][j] = norm * (right - f) / (right - centre);
        }
    }
    return bank;
}

// With a positive floor, silence gives log(logFloor_) in both modes instead of minus infinity.
// Additive mode shifts louder values too: energy 3 with floor 1 gives log 4, while clamping gives
// log 3.
float AudioMelSpectrogram::logEnergy(float energy) const {
    return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_) : std::log(std::max(energy, logFloor_));
}

// Frame t reads `signal` from t * hopLength_ + sourceOffset and places the windowed samples at
// `windowOffset` in an otherwise zero FFT frame. `out` must have room for every frame; `stride` is
// the distance between bands and matters for melMajor only.
void AudioMelSpectrogram::computeFrames(std::span<const float> signal, std::int64_t frames, std::int64_t sourceOffset,
                                        std::int64_t windowOffset, Layout layout, float* out, std::int64_t stride) {
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto bins = static_cast<std::int64_t>(fft_.binCount());
    const auto size = static_cast<std::int64_t>(signal.size());
    const float* window = hannWindow_.data();

    for (std::int64_t first = 0; first < frames; first += batchFrames) {
        const std::int64_t count = std::min(batchFrames, frames - first);
        float* input = fft_.input().data();
        for (std::int64_t f = 0; f < count; ++f) {
            float* frame = input + static_cast<std::size_t>(f) * n;
            // The buffer still holds the previous batch, and the window may cover only part of the
            // frame, so the rest has to be zeroed.
            std::memset(frame, 0, n * sizeof(float));
            const std::int64_t start = (first + f) * hopLength_ + sourceOffset;
            // A frame that runs over the end uses the samples there are: 1000 samples, start 800
            // and window 400 take 200, and the remainder stays zero.
            const std::int64_t take = std::min(size - start, winLength_);
            if (take <= 0) continue;  // wholly past the signal: the frame stays silent
            const float* source = signal.data() + start;
            for (std::int64_t i = 0; i < take; ++i) frame[windowOffset + i] = source[i] * window[i];
        }
        fft_.execute();
        // The last batch may be short; its unused slots may hold old frames, so only `count`
        // spectra are requested.
        fft_.powerSpectrum(powerBlock_.data(), static_cast<std::size_t>(bins), static_cast<std::size_t>(count));

        // Each band's triangle covers a few bins only: summing over its nonzero run gives the
        // dense product's result at a fraction of the work, on this thread alone.
        for (std::int64_t f = 0; f < count; ++f) {
            const float* power = powerBlock_.data() + f * bins;
            const std::int64_t t = first + f;
            for (std::int64_t m = 0; m < nMels_; ++m) {
                const auto& band = bandRanges_[static_cast<std::size_t>(m)];
                const float* weights = melFilterbankFlat_.data() + m * bins;
                float energy = 0;
                for (std::int64_t k = band.first; k < band.second; ++k) energy += weights[k] * power[k];
                const float value = logEnergy(energy);
                if (layout == Layout::frameMajor) out[t * nMels_ + m] = value;
                else out[m * stride + t] = value;
            }
        }
    }
}

// Uses the samples as given, with no padding, pre-emphasis or rounding up of the frame count, and
// returns nested rows indexed [0][band][frame].
AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // 16,000 samples with window 400 and hop 160 give 15,600 / 160 + 1 = 98 frames.
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {{}, 0};
    std::vector<float> flat(static_cast<std::size_t>(nMels_ * frames));
    computeFrames(audio, frames, 0, 0, Layout::melMajor, flat.data(), frames);
    Result result;
    result.melLength = frames;
    result.mel.resize(1);
    result.mel[0].reserve(static_cast<std::size_t>(nMels_));
    for (std::int64_t m = 0; m < nMels_; ++m)
        result.mel[0].emplace_back(flat.begin() + m * frames, flat.begin() + (m + 1) * frames);
    return result;
}

// Returns the signal with `pad` zeros on both sides. The filter subtracts the previous raw sample,
// so a stream cut into chunks stays continuous when `lastAudioSample` is the last unfiltered
// sample of the chunk before. When `apply` is set `audio` must not be empty, which both callers
// check first.
std::vector<float> AudioMelSpectrogram::preemphasised(std::span<const float> audio, float lastAudioSample,
                                                      std::int64_t pad, bool apply) const {
    std::vector<float> padded(audio.size() + 2 * static_cast<std::size_t>(pad), 0.0f);
    float* y = padded.data() + pad;
    if (!apply) {
        std::copy(audio.begin(), audio.end(), y);
        return padded;
    }
    y[0] = audio[0] - lastAudioSample * preemph_;
    for (std::size_t k = 1; k < audio.size(); ++k) y[k] = audio[k] - preemph_ * audio[k - 1];
    return padded;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = nFFT_ / 2;
    // With nFFT 512, window 400 and hop 160, 16,000 samples are padded to 16,512 and give 16,112 /
    // 160 + 1 = 101 frames.
    const std::int64_t frames = (n + 2 * pad - winLength_) / hopLength_ + 1;
    if (n == 0 || frames <= 0) return emptyResult();
    const auto padded = preemphasised(audio, lastAudioSample, pad, true);
    const std::int64_t total = paddedCount(frames);
    // Columns from `frames` up to `total` keep this 0.0; they are filler, not the log of silence.
    std::vector<float> out(static_cast<std::size_t>(nMels_ * total), 0.0f);
    // Shifting the read position and the window by the same amount centres a short window in the
    // FFT frame: 512 and 400 give 56 zeros on either side.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    computeFrames(padded, frames, offset, offset, Layout::melMajor, out.data(), total);
    return {std::move(out), frames, total};
}

// Frame-major counterpart of computeFlat. Without centre padding the count is based on the whole
// FFT length: 16,000 samples, nFFT 512 and hop 160 give 97 frames.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<std::int64_t> expectedFrameCount) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    const std::int64_t natural = paddingMode == PaddingMode::center
                                     ? (n + 2 * pad - winLength_) / hopLength_ + 1
                                     : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    // A caller's count replaces the computed one. Frames asked for beyond the signal are computed
    // as silence and hold the log floor, unlike the 0.0 rows added by paddedCount.
    const std::int64_t frames = expectedFrameCount.value_or(natural);
    if (frames <= 0 || n == 0) return emptyResult();
    // Dividing the limit avoids overflow in frames * nMels_; with 80 bands the largest count
    // accepted is 26,843,545.
    if (frames > maxFrames / nMels_)
        throw AudioMelSpectrogramError("Invalid expected frame count " + std::to_string(frames) + ": too many frames");
    const auto padded = preemphasised(audio, lastAudioSample, pad, preemph_ != 0);
    const std::int64_t total = paddedCount(frames);
    std::vector<float> out(static_cast<std::size_t>(nMels_ * total), 0.0f);
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    computeFrames(padded, frames, offset, offset, Layout::frameMajor, out.data(), total);
    return {std::move(out), frames, total};
}

// For audio that already carries its padding. It fills the caller's vector and reuses
// `signalScratch_`, so repeated calls of similar size need few allocations. `out` is resized to
// exactly the frames returned, and to empty when there are none; `audio` must not view `out`,
// which is resized before the samples are read.
std::int64_t AudioMelSpectrogram::computePrePaddedFrameMajor(std::span<const float> audio, float lastAudioSample,
                                                             std::vector<float>& out) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = n == 0 ? 0 : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    out.resize(static_cast<std::size_t>(frames * nMels_));
    if (frames == 0) return 0;
    if (frames > maxFrames / nMels_)
        throw AudioMelSpectrogramError("Invalid frame count " + std::to_string(frames) + ": too many frames");
    std::span<const float> signal = audio;
    // Without pre-emphasis the caller's samples are read in place and no copy is made.
    if (preemph_ != 0) {
        signalScratch_.resize(audio.size());
        signalScratch_[0] = audio[0] - lastAudioSample * preemph_;
        for (std::size_t k = 1; k < audio.size(); ++k) signalScratch_[k] = audio[k] - preemph_ * audio[k - 1];
        signal = signalScratch_;
    }
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    computeFrames(signal, frames, offset, offset, Layout::frameMajor, out.data(), frames);
    return frames;
}

std::shared_ptr<coreml::MLMultiArray> AudioMelSpectrogram::makeMelArray(const FlatResult& result, Layout resultLayout,
                                                                       Layout arrayLayout) const {
    // numFrames includes the filler frames, so the array is as long as the padded result.
    const std::int64_t frames = result.numFrames;
    auto array = coreml::MLMultiArray::make(arrayLayout == Layout::melMajor ? coreml::MLMultiArray::Shape{1, nMels_, frames}
                                                                           : coreml::MLMultiArray::Shape{1, frames, nMels_},
                                            coreml::MLMultiArrayDataType::float32);
    fillMelArray(result, resultLayout, *array, arrayLayout);
    return array;
}

// Overwrites every element of the destination, so a reused array keeps nothing from an earlier
// call. The array must hold the melLength real frames but may be shorter or longer than the padded
// result.
void AudioMelSpectrogram::fillMelArray(const FlatResult& result, Layout resultLayout, coreml::MLMultiArray& destination,
                                       Layout arrayLayout) const {
    using coreml::MLModelError;
    const auto& shape = destination.shape();
    const std::size_t bandAxis = arrayLayout == Layout::melMajor ? 1 : 2;
    // Axis 0 is the batch, so the other two are 1 and 2 and add up to 3.
    const std::size_t frameAxis = 3 - bandAxis;
    if (shape.size() != 3 || shape[0] != 1 || shape[bandAxis] != nMels_ || shape[frameAxis] < result.melLength)
        throw MLModelError(MLModelError::Kind::shapeMismatch,
                           "Mel array " + destination.description() + " cannot hold " + std::to_string(result.melLength) +
                               " frames of " + std::to_string(nMels_) + " bands");
    const auto type = destination.dataType();
    if (type != coreml::MLMultiArrayDataType::float32 && type != coreml::MLMultiArrayDataType::float16)
        throw MLModelError(MLModelError::Kind::mistypedInput, "Mel array " + destination.description() + " is not of floats");

    const std::int64_t frames = shape[frameAxis];
    // With melLength 101 and numFrames 112, an array of 104 frames takes the first 104, and one of
    // 128 takes 112 followed by 16 frames of zeros.
    const std::int64_t available = std::min(frames, result.numFrames);
    const std::int64_t bandStride = destination.strides()[bandAxis];
    const std::int64_t frameStride = destination.strides()[frameAxis];
    // Source index of (band m, frame t) in the flat result.
    auto source = [&](std::int64_t m, std::int64_t t) {
        // In a melMajor result a band's row is numFrames long, filler included: band 2, frame 5 of
        // 112 is index 229. In a frameMajor result of 80 bands it is 402.
        return resultLayout == Layout::melMajor ? result.mel[static_cast<std::size_t>(m * result.numFrames + t)]
                                                : result.mel[static_cast<std::size_t>(t * nMels_ + m)];
    };
    auto write = [&](auto* base, auto convert) {
        // Walk the destination in its own order so its writes stay sequential.
        const bool framesOuter = arrayLayout == Layout::frameMajor;
        const std::int64_t outer = framesOuter ? frames : nMels_;
        const std::int64_t inner = framesOuter ? nMels_ : frames;
        for (std::int64_t a = 0; a < outer; ++a)
            for (std::int64_t b = 0; b < inner; ++b) {
                const std::int64_t m = framesOuter ? b : a;
                const std::int64_t t = framesOuter ? a : b;
                // Positions come from the array's own strides, so its rows need not be packed
                // tightly.
                base[m * bandStride + t * frameStride] = convert(t < available ? source(m, t) : 0.0f);
            }
    };
    if (type == coreml::MLMultiArrayDataType::float32) {
        write(destination.dataAs<float>(), [](float v) { return v; });
    } else {
        write(destination.dataAs<coreml::Float16>(), [](float v) { return coreml::Float16::fromFloat(v); });
    }
}

}  // namespace sonwright

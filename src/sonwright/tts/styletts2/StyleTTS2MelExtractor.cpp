/*
 * Converts audio samples into a normalised log-mel matrix with one row per mel band and one column
 * per frame. The constructor prepares the window, the triangular filters and the range of bins
 * where each filter is not zero. compute() pads the audio, then windows and transforms it in
 * batches, weighs each power spectrum with the filters and takes the normalised logarithm. It
 * changes no member and creates its own transform, so the prepared tables serve any number of
 * calls.
 */
#include "sonwright/tts/styletts2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/FFT.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

namespace {

// Frames transformed per FFTW call.
constexpr std::int64_t framesPerBatch = 16;

// The two functions are inverses of each other, with 0 Hz at 0 mel and 1000 Hz at about 1000 mel.
double hertzToMel(double hertz) { return 2595.0 * std::log10(1.0 + hertz / 700.0); }
double melToHertz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate) {
    const int bins = nFFT / 2 + 1;
    const double low = hertzToMel(0.0);
    const double high = hertzToMel(sampleRate / 2.0);
    // Filter m rises from edge m to edge m + 1 and falls to edge m + 2, so nMels filters need
    // nMels + 2 edges, and neighbouring filters overlap.
    std::vector<double> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = melToHertz(low + (high - low) * static_cast<double>(i) / (nMels + 1));
    }
    // The round trip through the mel scale leaves the outer edges a rounding error off 0 Hz and
    // the Nyquist frequency; pinned, the first and last bins carry no weight as they should.
    edges.front() = 0.0;
    edges.back() = sampleRate / 2.0;
    std::vector<float> weights(static_cast<std::size_t>(nMels) * bins, 0.0F);
    for (int m = 0; m < nMels; ++m) {
        const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        for (int j = 0; j < bins; ++j) {
            const double frequency = j * (static_cast<double>(sampleRate) / nFFT);
            double weight = 0.0;
            if (frequency < left || frequency > right) {
                weight = 0.0;
            } else if (frequency <= centre) {
                // With edges 100, 200 and 400 Hz, both 150 Hz and 300 Hz get weight 0.5. The width
                // tests avoid a division by zero when two edges coincide.
                weight = centre - left > 0 ? (frequency - left) / (centre - left) : 0.0;
            } else {
                weight = right - centre > 0 ? (right - frequency) / (right - centre) : 0.0;
            }
            weights[static_cast<std::size_t>(m) * bins + j] = static_cast<float>(std::max(weight, 0.0));
        }
    }
    return weights;
}

// Σ weights[k] · values[k] over [begin, end), in eight independent lanes: one running sum
// would make every addition wait for the one before it.
float weightedSum(const float* weights, const float* values, int begin, int end) {
    constexpr int lanes = 8;
    float partial[lanes] = {};
    int k = begin;
    for (; k + lanes <= end; k += lanes) {
        for (int lane = 0; lane < lanes; ++lane) partial[lane] += weights[k + lane] * values[k + lane];
    }
    float sum = 0.0F;
    // Takes the values left after the blocks of eight: a span of 19 is two blocks and 3 single
    // values. The additions run in a different order than in a plain loop, so the last bits of the
    // sum may differ.
    for (; k < end; ++k) sum += weights[k] * values[k];
    for (const float lane : partial) sum += lane;
    return sum;
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEpsilon_(logEpsilon) {
    // A window longer than the transform would be written outside `window_`, and the hop length is
    // later a divisor.
    if (nFFT < 1 || winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 1 || filterSampleRate < 1) {
        throw StyleTTS2Error::invalidTensorShape(
            "mel", "sizes of at least 1 with the window no longer than the transform",
            "nFFT " + std::to_string(nFFT) + ", winLength " + std::to_string(winLength) + ", hopLength " +
                std::to_string(hopLength) + ", nMels " + std::to_string(nMels) + ", sample rate " +
                std::to_string(filterSampleRate));
    }
    window_.assign(static_cast<std::size_t>(nFFT), 0.0F);
    // Centres the window in the transform, with zeros around it. A transform of 8 with a window of
    // 4 gives offset 2 and the values 0, 0.5, 1, 0.5; dividing by winLength rather than winLength
    // − 1 makes the window periodic.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        window_[offset + i] =
            0.5F * (1.0F - std::cos(6.283185F * static_cast<float>(i) / static_cast<float>(winLength)));
    }
    filterbank_ = htkMelFilterbank(nMels, nFFT, filterSampleRate);
    const int bins = nFreqBins();
    for (int m = 0; m < nMels; ++m) {
        const float* row = filterbank_.data() + static_cast<std::size_t>(m) * bins;
        // The span runs from the first non-zero weight to one past the last, so compute() can skip
        // the zeros. A filter without any weight gets an empty span, and its energy is 0.
        int first = 0;
        while (first < bins && row[first] == 0.0F) ++first;
        int last = bins;
        while (last > first && row[last - 1] == 0.0F) --last;
        bandSpans_.emplace_back(first, last);
    }
}

// Passes the same constants in the same order as StyleTTS2Manager::initialize(), so both build
// identical extractors.
StyleTTS2MelExtractor StyleTTS2MelExtractor::standard() {
    using C = StyleTTS2Constants;
    return {C::melNFFT,  C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
            C::melLogMean, C::melLogStd,  C::melLogEpsilon};
}

// Mirrors without repeating the edge sample: 1 2 3 4 with padding 2 becomes 3 2 1 2 3 4 3 2. When
// the audio is shorter than the padding, the front repeats the last sample and the back repeats
// the first. Empty audio gives only zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& samples, std::size_t padding) {
    if (padding == 0) return samples;
    const std::size_t n = samples.size();
    if (n == 0) return std::vector<float>(2 * padding, 0.0F);
    std::vector<float> padded;
    padded.reserve(n + 2 * padding);
    for (std::size_t k = 0; k < padding; ++k) padded.push_back(samples[std::min(padding - k, n - 1)]);
    padded.insert(padded.end(), samples.begin(), samples.end());
    for (std::size_t t = 0; t < padding; ++t) {
        // Compares before subtracting, because the sizes are unsigned and n − 2 − t would wrap
        // around for short audio.
        padded.push_back(samples[n >= 2 + t ? n - 2 - t : 0]);
    }
    return padded;
}

StyleTTS2Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
    const auto padded = reflectPad(audio, static_cast<std::size_t>(nFFT_ / 2));
    // Reached only by empty audio with an odd transform size: size 5 pads 2 on each side, which is
    // 4 zeros. The test also keeps the unsigned subtraction below from wrapping.
    if (padded.size() < static_cast<std::size_t>(nFFT_)) return {};
    StyleTTS2Mel result;
    // Only whole frames count. With a transform of 8, a hop of 2 and 20 samples, the padded length
    // is 28 and gives (28 − 8) / 2 + 1 = 11 frames.
    result.frames = static_cast<std::int64_t>((padded.size() - nFFT_) / hopLength_) + 1;
    result.mel.assign(static_cast<std::size_t>(nMels_ * result.frames), 0.0F);

    const int bins = nFreqBins();
    const auto batch = std::min(framesPerBatch, result.frames);
    platform::RealFFT fft(static_cast<std::size_t>(nFFT_), static_cast<std::size_t>(batch));
    std::vector<float> power(static_cast<std::size_t>(batch) * bins);
    for (std::int64_t first = 0; first < result.frames; first += batch) {
        // The last batch may be short: 35 frames run as 16, 16 and 3. The transform still covers
        // the full batch, but only `count` spectra are read from it.
        const auto count = std::min(batch, result.frames - first);
        auto input = fft.input();
        for (std::int64_t f = 0; f < count; ++f) {
            const float* source = padded.data() + (first + f) * hopLength_;
            float* frame = input.data() + f * nFFT_;
            for (int i = 0; i < nFFT_; ++i) frame[i] = source[i] * window_[i];
        }
        fft.execute();
        fft.powerSpectrum(power.data(), static_cast<std::size_t>(bins), static_cast<std::size_t>(count));
        for (int m = 0; m < nMels_; ++m) {
            const float* weights = filterbank_.data() + static_cast<std::size_t>(m) * bins;
            const auto [begin, end] = bandSpans_[m];
            for (std::int64_t f = 0; f < count; ++f) {
                const float* spectrum = power.data() + f * bins;
                const float energy = weightedSum(weights, spectrum, begin, end);
                // Each band's row spans all frames, so the column is the batch start plus f. A
                // positive logEpsilon keeps the logarithm finite for silent frames.
                result.mel[m * result.frames + first + f] = (std::log(logEpsilon_ + energy) - mean_) / std_;
            }
        }
    }
    return result;
}

}  // namespace sonwright

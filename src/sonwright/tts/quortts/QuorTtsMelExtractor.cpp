/*
 * Turns prompt audio into log-mel frames: pad the signal, cut it into overlapping windows,
 * transform each, sum the magnitudes under each mel triangle and take the logarithm. Two
 * function-local statics hold the window and the triangle weights, so the first extraction in the
 * process pays for building them and later ones only read. The transform's input and output and
 * magnitude_ are overwritten on each frame, which ties one extractor to one extraction at a time.
 */
#include "sonwright/tts/quortts/QuorTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include "platform/FFT.hpp"
#include "sonwright/tts/quortts/QuorTtsConstants.hpp"

namespace sonwright {

namespace {

double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// The weights are kept dense for melFilterbankFlat(), while ranges lets extract() skip the zeros;
// both come from the same pass and must agree.
struct Filterbank {
    std::vector<float> weights;  // nMels × bins
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // nonzero bins [first, end) of each band
};

const Filterbank& filterbank() {
    static const Filterbank bank = [] {
        constexpr std::int64_t bands = QuorTtsMelExtractor::nMels;
        constexpr std::int64_t bins = QuorTtsMelExtractor::bins;
        const double top = hzToMel(QuorTtsMelExtractor::sampleRate / 2.0);
        std::vector<double> hz(bands + 2);
        // Two more edges than bands, evenly spaced in mel: band m rises from edge m to a peak at
        // edge m + 1 and falls to zero at edge m + 2, so neighbours overlap by half.
        for (std::int64_t i = 0; i < bands + 2; ++i) {
            hz[static_cast<std::size_t>(i)] = melToHz(top * static_cast<double>(i) / static_cast<double>(bands + 1));
        }
        Filterbank result;
        result.weights.assign(static_cast<std::size_t>(bands * bins), 0.0f);
        result.ranges.assign(static_cast<std::size_t>(bands), {0, 0});
        for (std::int64_t m = 0; m < bands; ++m) {
            const double low = hz[static_cast<std::size_t>(m)];
            const double centre = hz[static_cast<std::size_t>(m + 1)];
            const double high = hz[static_cast<std::size_t>(m + 2)];
            // Starting values for a band with no bin under it: first = 513 and end = 0 become the
            // range {0, 0}, and the summing loop then runs zero times.
            std::int64_t first = bins;
            std::int64_t end = 0;
            for (std::int64_t k = 0; k < bins; ++k) {
                const double f = (QuorTtsMelExtractor::sampleRate / 2.0) * static_cast<double>(k) / (bins - 1.0);
                // The lower of the two slopes, cut off at zero. Band 0 spans 0 to about 41.3 Hz
                // with its peak near 20.4 Hz; bin 1 at 23.44 Hz weighs about 0.85 and is the only
                // bin inside.
                const double weight = std::max(0.0, std::min((f - low) / (centre - low), (high - f) / (high - centre)));
                result.weights[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(weight);
                if (weight > 0.0) {
                    first = std::min(first, k);
                    end = k + 1;
                }
            }
            result.ranges[static_cast<std::size_t>(m)] = {std::min(first, end), end};
        }
        return result;
    }();
    return bank;
}

}  // namespace

const std::vector<float>& QuorTtsMelExtractor::hannWindow() {
    static const std::vector<float> window = [] {
        std::vector<float> values(static_cast<std::size_t>(nFFT));
        for (std::int64_t i = 0; i < nFFT; ++i) {
            // Dividing by nFFT rather than nFFT - 1 makes the window periodic: 0 at i = 0, 1 at i
            // = 512, and no second zero at the end.
            values[static_cast<std::size_t>(i)] = static_cast<float>(
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(nFFT))));
        }
        return values;
    }();
    return window;
}

const std::vector<float>& QuorTtsMelExtractor::melFilterbankFlat() { return filterbank().weights; }

QuorTtsMelExtractor::QuorTtsMelExtractor() : magnitude_(static_cast<std::size_t>(bins)) {
    try {
        fft_ = std::make_unique<platform::RealFFT>(static_cast<std::size_t>(nFFT));
    } catch (...) {
        fft_.reset();  // extract() then gives no frames
    }
}

// Defined here because the header only forward-declares RealFFT, and unique_ptr needs the complete
// type to delete it.
QuorTtsMelExtractor::~QuorTtsMelExtractor() = default;

std::vector<std::vector<float>> QuorTtsMelExtractor::extract(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // 128 is the shortest input for which frameCount() gives a frame: (128 + 128) / 256 = 1, but
    // (127 + 128) / 256 = 0.
    if (n < 128 || !fft_) return {};
    // Reflection about the edge samples (the edge itself not repeated), indices clamped into
    // the signal for short inputs.
    constexpr std::int64_t pad = nFFT / 2;
    std::vector<float> padded(static_cast<std::size_t>(n + nFFT));
    for (std::int64_t k = 0; k < pad; ++k) {
        padded[static_cast<std::size_t>(k)] = audio[static_cast<std::size_t>(std::min(n - 1, pad - k))];
        padded[static_cast<std::size_t>(n + pad + k)] = audio[static_cast<std::size_t>(std::max<std::int64_t>(n - 2 - k, 0))];
    }
    std::copy(audio.begin(), audio.end(), padded.begin() + pad);

    const auto& window = hannWindow();
    const auto& bank = filterbank();
    const std::int64_t frames = frameCount(n);
    const float logFloor = QuorTtsConstants::logMelFloor;
    std::vector<std::vector<float>> result(static_cast<std::size_t>(frames), std::vector<float>(nMels));
    for (std::int64_t t = 0; t < frames; ++t) {
        // Frame t is centred on sample t × 256 of the audio. The last frame ends at most at n +
        // 896, inside the n + 1,024 padded values.
        const float* frame = padded.data() + t * hop;
        auto input = fft_->input();
        for (std::int64_t i = 0; i < nFFT; ++i) {
            input[static_cast<std::size_t>(i)] = frame[i] * window[static_cast<std::size_t>(i)];
        }
        fft_->execute();
        const auto spectrum = fft_->output();
        for (std::int64_t k = 0; k < bins; ++k) {
            const auto bin = spectrum[static_cast<std::size_t>(k)];
            magnitude_[static_cast<std::size_t>(k)] = std::sqrt(bin.real() * bin.real() + bin.imag() * bin.imag());
        }
        auto& out = result[static_cast<std::size_t>(t)];
        for (std::int64_t m = 0; m < nMels; ++m) {
            // Only the bins under the band's triangle: the rest of its row is zero.
            const auto [first, end] = bank.ranges[static_cast<std::size_t>(m)];
            const float* weights = bank.weights.data() + m * bins;
            float sum = 0.0f;
            for (std::int64_t k = first; k < end; ++k) sum += weights[k] * magnitude_[static_cast<std::size_t>(k)];
            // The floor keeps digital silence finite, at ln(1e-7), about -16.1, instead of minus
            // infinity.
            out[static_cast<std::size_t>(m)] = std::log(std::max(sum, logFloor));
        }
    }
    return result;
}

}  // namespace sonwright

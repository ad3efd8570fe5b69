/*
 * Turns audio samples into normalised log-mel rows. The constructor prepares what depends only on
 * the configuration: the padded window, the filter bank with the nonzero range of each row, and
 * the transform. compute() then pre-emphasises, cuts windowed frames, transforms them in batches,
 * sums their power through the filters, takes logarithms and at the end normalises each row. The
 * transform's buffers are shared between calls, so that middle part runs under fftMutex_.
 * padOrTruncate() is a separate last step that gives the rows a fixed length.
 */
#include "sonwright/asr/cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <string>

#include "platform/FFT.hpp"
#include "sonwright/asr/cohere/CohereAsrError.hpp"

namespace sonwright {

namespace {

// Frames transformed per call of the transform.
constexpr std::size_t batchFrames = 32;

// Linear below 1000 Hz, logarithmic from there on. The two branches meet at 15 mel for 1000 Hz;
// 8000 Hz gives 15 + ln 8 / 0.06875, about 45.2.
float hzToMel(float hz) {
    if (hz >= 1'000.0f) return 15.0f + std::log(hz / 1'000.0f) / 0.068751775f;
    return hz / 66.666664f;
}

// The inverse of hzToMel(), splitting at 15 mel because that is where 1000 Hz lands; the
// thresholds and constants of the two functions must change together.
float melToHz(float mel) {
    if (mel >= 15.0f) return 1'000.0f * std::exp((mel - 15.0f) * 0.068751775f);
    return mel * 66.666664f;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
    if (config.hopLength < 1) {
        throw CohereAsrError::invalidInput("hopLength " + std::to_string(config.hopLength) + " must be 1 or more");
    }
    // The window formula divides by winLength - 1, which would be 0 for a length of 1.
    if (config.winLength < 2) {
        throw CohereAsrError::invalidInput("winLength " + std::to_string(config.winLength) + " must be 2 or more");
    }
    if (config.nMels < 1) {
        throw CohereAsrError::invalidInput("nMels " + std::to_string(config.nMels) + " must be 1 or more");
    }
    // A winLength of 400 gives 512, and one of 512 stays 512.
    nFFT_ = 2;
    while (nFFT_ < config.winLength) nFFT_ *= 2;

    // The symmetric Hann window, with 6.283185 as the constant (not the float nearest 2π).
    std::vector<float> window(static_cast<std::size_t>(config.winLength));
    const auto denominator = static_cast<float>(config.winLength - 1);
    for (std::size_t n = 0; n < window.size(); ++n) {
        window[n] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / denominator));
    }
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // A window of 400 in 512 points leaves 56 zeros on each side; an odd difference puts the extra
    // zero at the end.
    const auto offset = static_cast<std::size_t>((nFFT_ - config.winLength) / 2);
    std::copy(window.begin(), window.end(), paddedWindow_.begin() + static_cast<std::ptrdiff_t>(offset));

    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    // Zero weights add nothing to a sum: each row only sums the bins its triangle covers.
    for (const auto& row : melFilter_) {
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        // base() of the reverse search is one past the last nonzero bin, so the range is
        // half-open. A row without any weight gives first at the end and last at the beginning;
        // std::max then makes the range empty instead of reversed.
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
        filterRanges_.emplace_back(first - row.begin(), std::max(first, last) - row.begin());
    }
    try {
        // Planned once for a full batch; a shorter last batch in compute() runs the same plan and
        // reads only its own frames.
        fft_ = std::make_unique<platform::RealFFT>(static_cast<std::size_t>(nFFT_), batchFrames);
    } catch (const std::exception&) {
        throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
    }
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT,
                                                                      std::int64_t nMels, float fMin, float fMax) {
    // A real transform of 512 points has 257 distinct bins; at 16 kHz they lie 31.25 Hz apart.
    const std::int64_t bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (std::int64_t k = 0; k < bins; ++k) {
        frequencies[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // The triangles share corners spaced evenly in mel: triangle j rises from point j, peaks at j
    // + 1 and ends at j + 2, so nMels triangles need nMels + 2 points.
    std::vector<float> pointsHz(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t j = 0; j < nMels + 2; ++j) {
        const float mel = melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(nMels + 1);
        pointsHz[static_cast<std::size_t>(j)] = melToHz(mel);
    }

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (std::int64_t j = 0; j < nMels; ++j) {
        const float lower = pointsHz[static_cast<std::size_t>(j)];
        const float centre = pointsHz[static_cast<std::size_t>(j + 1)];
        const float upper = pointsHz[static_cast<std::size_t>(j + 2)];
        const float rising = std::max(centre - lower, 1e-10f);
        const float falling = std::max(upper - centre, 1e-10f);
        // Corners that coincide would divide by nothing: the floors keep the weights finite.
        const float norm = upper - lower > 1e-10f ? 2.0f / (upper - lower) : 2e10f;
        auto& row = filter[static_cast<std::size_t>(j)];
        for (std::int64_t k = 0; k < bins; ++k) {
            const float f = frequencies[static_cast<std::size_t>(k)];
            // Bins outside the triangle keep their initial 0, which is what lets the constructor
            // narrow the range of each row.
            if (f < lower || f > upper) continue;
            const float weight = f <= centre ? (f - lower) / rising : (upper - f) / falling;
            // The factor 2 / (upper - lower) gives each triangle an area of 1 over Hz: one that is
            // 100 Hz wide peaks at 0.02.
            row[static_cast<std::size_t>(k)] = weight * norm;
        }
    }
    return filter;
}

std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    // The division drops a partial hop: with a hop of 160, 1599 samples give 9 frames and 1600
    // give 10.
    return std::max<std::int64_t>(0, samples) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t hop = config_.hopLength;
    const std::int64_t pad = nFFT_ / 2;
    // pad is half of nFFT, so the padding cancels out and this equals n / hop + 1: 16000 samples
    // with a hop of 160 give 101 frames, and empty audio gives 1.
    const std::int64_t frames = (n + 2 * pad - nFFT_) / hop + 1;
    const auto bins = static_cast<std::size_t>(nFFT_ / 2 + 1);

    // Pre-emphasised samples, then read as the middle of the zero-centred signal.
    std::vector<float> y(audio.begin(), audio.end());
    // The subtraction reads the untouched audio, not y, so no sample is filtered twice. Sample 0
    // has no predecessor and stays as it is.
    if (config_.preemph != 0.0f && n >= 2) {
        for (std::int64_t i = n - 1; i >= 1; --i) {
            y[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(i)] -
                                             config_.preemph * audio[static_cast<std::size_t>(i - 1)];
        }
    }

    Output output;
    output.mel.assign(static_cast<std::size_t>(config_.nMels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    std::vector<float> power(batchFrames * bins);
    // For an exponent of 2 the energy is already the wanted power, which saves a square root and a
    // pow per bin.
    const bool squared = config_.magPower == 2.0f;
    {
        // The lock has to cover filling, executing and reading: another call in between would
        // overwrite the input or the spectrum.
        std::lock_guard lock(fftMutex_);
        for (std::int64_t start = 0; start < frames; start += static_cast<std::int64_t>(batchFrames)) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(batchFrames, frames - start));
            auto input = fft_->input();
            for (std::size_t b = 0; b < count; ++b) {
                float* frame = input.data() + b * static_cast<std::size_t>(nFFT_);
                // Frame t is centred on sample t * hop, so with 512 points frame 0 starts at -256.
                // Positions outside the audio read as 0, which replaces a padded copy of the
                // signal.
                const std::int64_t first = (start + static_cast<std::int64_t>(b)) * hop - pad;
                for (std::int64_t i = 0; i < nFFT_; ++i) {
                    const std::int64_t j = first + i;
                    const float sample = j >= 0 && j < n ? y[static_cast<std::size_t>(j)] : 0.0f;
                    frame[i] = sample * paddedWindow_[static_cast<std::size_t>(i)];
                }
            }
            fft_->execute();
            const auto spectrum = fft_->output();
            // Slots from count onwards were not filled in this round and are left out.
            for (std::size_t b = 0; b < count; ++b) {
                for (std::size_t k = 0; k < bins; ++k) {
                    const std::complex<float> x = spectrum[b * bins + k];
                    const float energy = x.real() * x.real() + x.imag() * x.imag();
                    power[b * bins + k] = squared ? energy : std::pow(std::sqrt(energy), config_.magPower);
                }
            }
            for (std::size_t m = 0; m < output.mel.size(); ++m) {
                const auto& weights = melFilter_[m];
                const auto [from, to] = filterRanges_[m];
                for (std::size_t b = 0; b < count; ++b) {
                    const float* frame = power.data() + b * bins;
                    float sum = 0.0f;
                    for (auto k = static_cast<std::size_t>(from); k < static_cast<std::size_t>(to); ++k) {
                        sum += weights[k] * frame[k];
                    }
                    // A positive logZeroGuard keeps silence finite: with 2^-24 a sum of 0 gives
                    // about -16.6.
                    output.mel[m][static_cast<std::size_t>(start) + b] = std::log(config_.logZeroGuard + sum);
                }
            }
        }
    }

    // Each row normalised over the frames that carry audio; the frames after them are 0.
    const std::int64_t valid = std::min(validFrameCount(n), frames);
    output.validFrames = valid;
    for (auto& row : output.mel) {
        // The deviation divides by valid - 1, so a single valid frame is left as its plain
        // logarithm.
        if (valid > 1) {
            float sum = 0.0f;
            for (std::int64_t t = 0; t < valid; ++t) sum += row[static_cast<std::size_t>(t)];
            const float mean = sum / static_cast<float>(valid);
            float squares = 0.0f;
            for (std::int64_t t = 0; t < valid; ++t) {
                const float difference = row[static_cast<std::size_t>(t)] - mean;
                squares += difference * difference;
            }
            float deviation = std::sqrt(squares / static_cast<float>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0.0f;
            // The deviation of a constant row is 0; cmvnEpsilon then keeps the division defined.
            const float denominator = config_.cmvnEpsilon + deviation;
            for (std::int64_t t = 0; t < valid; ++t) {
                auto& value = row[static_cast<std::size_t>(t)];
                value = (value - mean) / denominator;
            }
        }
        // Must follow the normalisation's statistics, which skip these frames; their logarithms
        // are not 0 by themselves. With no valid frame this clears the whole row.
        std::fill(row.begin() + valid, row.end(), 0.0f);
    }
    return output;
}

CohereMelSpectrogram::PaddedMel CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                     std::int64_t validFrames, std::int64_t fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    // Fitted to 3500 frames, 900 valid frames give 900 and 4000 give 3500, so the length does not
    // count padding or frames that were cut.
    const std::int64_t featureLength = std::min(fixedFrames, validFrames);
    const auto current = static_cast<std::int64_t>(mel.front().size());
    if (fixedFrames < current) {
        for (auto& row : mel) {
            if (static_cast<std::int64_t>(row.size()) > fixedFrames) row.resize(static_cast<std::size_t>(std::max<std::int64_t>(fixedFrames, 0)));
        }
    } else if (fixedFrames > current) {
        // The number of zeros comes from the first row, so the rows must be equally long, as those
        // of compute() are, for all of them to end at fixedFrames.
        const auto zeros = static_cast<std::size_t>(fixedFrames - current);
        for (auto& row : mel) row.insert(row.end(), zeros, 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace sonwright

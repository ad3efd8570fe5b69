/*
 * Checks AudioMelSpectrogram against a slow double-precision log-mel built from the same
 * parameters, then pins down its rules at the edges. `Reference` turns a signal into frames step
 * by step (window, direct DFT, filterbank, logarithm), and the first test compares the output
 * layouts with it through `expectClose`. Later tests compare results of the class with one another
 * or with fixed numbers: frame counts per padding mode, zero-filled and floor-filled frames,
 * buffer reuse, window shape and refused parameters. The last two copy results into
 * multi-dimensional arrays. Input comes from seeded or computed signals, so a failure repeats.
 */
#include "sonwright/shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "coreml/MLModelError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AudioMelSpectrogram;
using PaddingMode = AudioMelSpectrogram::PaddingMode;
using LogFloorMode = AudioMelSpectrogram::LogFloorMode;
using testsupport::ThrowsKind;

namespace {

// An independent double-precision log-mel: direct DFT, Slaney filterbank from exact constants.
struct Reference {
    // These defaults have to describe the same spectrogram as a default-constructed
    // AudioMelSpectrogram, because the first test compares the two without setting anything.
    int sampleRate = 16000, nMels = 128, nFFT = 512, hop = 160, win = 400;
    // Only centred() applies preemph; frames() takes the signal as it comes. With the floor at
    // 2^-24, about 5.96e-8, a silent band comes out near ln(5.96e-8) = -16.64.
    double preemph = 0.97, floor = std::ldexp(1.0, -24);
    bool additive = true, periodic = false;

    // Linear below 1000 Hz at 200/3 Hz per mel, logarithmic from there on. 1000 Hz gives 15 and
    // 6400 Hz gives 15 + 27 = 42. Both branches meet at 15, so the scale has no jump.
    static double hzToMel(double hz) {
        const double step = 200.0 / 3, logStep = std::log(6.4) / 27;
        return hz >= 1000 ? 1000 / step + std::log(hz / 1000) / logStep : hz / step;
    }
    // Inverse of hzToMel. The two must share their constants and the joint at 15 mel, or the band
    // edges would not be evenly spaced on the scale.
    static double melToHz(double mel) {
        const double step = 200.0 / 3, logStep = std::log(6.4) / 27;
        return mel >= 1000 / step ? 1000 * std::exp(logStep * (mel - 1000 / step)) : mel * step;
    }
    std::vector<std::vector<double>> filterbank() const {
        const int bins = nFFT / 2 + 1;
        // Band m rises from point m to m + 1 and falls to m + 2, so nMels bands need nMels + 2
        // points. They are spaced evenly in mel from 0 Hz to half the sample rate.
        std::vector<double> hz(static_cast<std::size_t>(nMels + 2));
        const double top = hzToMel(sampleRate / 2.0);
        for (int i = 0; i < nMels + 2; ++i) hz[i] = melToHz(top * i / (nMels + 1));
        std::vector<std::vector<double>> bank(nMels, std::vector<double>(bins));
        for (int m = 0; m < nMels; ++m)
            for (int j = 0; j < bins; ++j) {
                const double f = static_cast<double>(sampleRate) * j / nFFT;
                // Both slopes are 1 at the band's centre and go negative outside it, so the
                // smaller one clamped at zero draws the triangle.
                const double up = (f - hz[m]) / (hz[m + 1] - hz[m]), down = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
                // The factor 2 / width gives each triangle an area of 1 over frequency in Hz, so
                // wide high bands do not outweigh narrow low ones.
                bank[m][j] = std::max(0.0, std::min(up, down)) * 2 / (hz[m + 2] - hz[m]);
            }
        return bank;
    }
    // Frames of `signal` (already padded and pre-emphasised) in frame-major order.
    std::vector<std::vector<double>> frames(const std::vector<double>& signal, int count, int windowOffset,
                                            int sourceOffset) const {
        const auto bank = filterbank();
        const int bins = nFFT / 2 + 1;
        std::vector<double> window(win);
        // The symmetric form divides by win - 1 and ends on zero again, so it needs win of at
        // least 2; the periodic form divides by win and stops one step before the zero.
        for (int i = 0; i < win; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (periodic ? win : win - 1));
        std::vector<std::vector<double>> out;
        for (int t = 0; t < count; ++t) {
            std::vector<double> frame(nFFT, 0.0);
            for (int i = 0; i < win; ++i) {
                // windowOffset places the window inside the FFT buffer, sourceOffset places its
                // first sample in the signal. Samples past the end of the signal stay zero, so
                // count may ask for more frames than the signal fills.
                const long at = static_cast<long>(t) * hop + sourceOffset + i;
                if (at < static_cast<long>(signal.size())) frame[windowOffset + i] = signal[at] * window[i];
            }
            std::vector<double> power(bins);
            for (int k = 0; k < bins; ++k) {
                double re = 0, im = 0;
                for (int j = 0; j < nFFT; ++j) {
                    // The phase repeats every nFFT steps, so taking k * j modulo nFFT changes
                    // nothing but keeps the angle within one turn, where cos and sin lose no
                    // precision to large arguments.
                    const double angle = -2 * std::numbers::pi * static_cast<double>((static_cast<long>(k) * j) % nFFT) / nFFT;
                    re += frame[j] * std::cos(angle);
                    im += frame[j] * std::sin(angle);
                }
                power[k] = re * re + im * im;
            }
            std::vector<double> mel(nMels);
            for (int m = 0; m < nMels; ++m) {
                double e = 0;
                for (int k = 0; k < bins; ++k) e += bank[m][k] * power[k];
                // The two floor modes differ most near silence: for e equal to the floor, additive
                // gives ln(2 * floor) while clamped gives ln(floor).
                mel[m] = additive ? std::log(e + floor) : std::log(std::max(e, floor));
            }
            out.push_back(mel);
        }
        return out;
    }
    // Pre-emphasises first and pads with zeros afterwards, so the padding stays silent. `last`
    // stands in for the sample before the first one: with last = 0.3 the first output is audio[0]
    // - 0.97 * 0.3 = audio[0] - 0.291.
    std::vector<double> centred(const std::vector<float>& audio, float last, int pad) const {
        std::vector<double> y(audio.size() + 2 * pad, 0.0);
        for (std::size_t k = 0; k < audio.size(); ++k) y[pad + k] = audio[k] - preemph * (k == 0 ? last : audio[k - 1]);
        return y;
    }
};

// A 440 Hz tone at 16 kHz with noise on top, which spreads energy beyond the bands around the
// tone. The fixed seed repeats the samples from run to run.
std::vector<float> testSignal(std::size_t count, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0)) + noise(random);
    return out;
}

// Absolute tolerance of 1e-4 up to magnitude 1, relative beyond: an expected -16.64 allows about
// 0.0017. ASSERT needs a void function and leaves only this helper, so the calling loop carries on
// after a mismatch.
void expectClose(double actual, double expected, const std::string& where) {
    ASSERT_LE(std::fabs(actual - expected), 1e-4 * std::max(1.0, std::fabs(expected))) << where;
}

}  // namespace

TEST(AudioMelSpectrogram, EveryLayoutMatchesADoublePrecisionReference) {
    const auto audio = testSignal(4000);
    const float last = 0.3f;
    AudioMelSpectrogram mel;
    Reference ref;

    // Padding by 256 on both sides and a 400-sample window centred in 512, hence the offset (512 -
    // 400) / 2 = 56 in both places. The count is 1 + (4000 + 512 - 400) / 160 = 26.
    const auto expected = ref.frames(ref.centred(audio, last, 256), 26, 56, 56);
    const auto flat = mel.computeFlat(audio, last);
    const auto transposed = mel.computeFlatTransposed(audio, last);
    ASSERT_EQ(flat.melLength, 26);
    ASSERT_EQ(transposed.melLength, 26);
    for (int t = 0; t < 26; ++t)
        for (int m = 0; m < 128; ++m) {
            // The flat form keeps a band's frames together and steps by numFrames, which can
            // exceed melLength when padTo rounds up; the transposed form keeps a frame's 128 bands
            // together.
            expectClose(flat.mel[m * flat.numFrames + t], expected[t][m], "flat " + std::to_string(t) + "," + std::to_string(m));
            expectClose(transposed.mel[t * 128 + m], expected[t][m], "transposed " + std::to_string(t));
        }

    // The plain form: no padding, no pre-emphasis, window at the start of the FFT buffer.
    Reference plain = ref;
    const std::vector<double> raw(audio.begin(), audio.end());
    // 1 + (4000 - 400) / 160 = 23 frames, counted by the window length because nothing is padded.
    const auto plainExpected = plain.frames(raw, 23, 0, 0);
    const auto nested = mel.compute(audio);
    ASSERT_EQ(nested.melLength, 23);
    ASSERT_EQ(nested.mel.size(), 1u);
    ASSERT_EQ(nested.mel[0].size(), 128u);
    for (int t = 0; t < 23; ++t)
        for (int m = 0; m < 128; ++m) expectClose(nested.mel[0][m][t], plainExpected[t][m], "compute " + std::to_string(t));

    // Pre-padded without pre-emphasis, clamped floor, periodic window.
    AudioMelSpectrogram other(16000, 40, 512, 160, 400, 0.0f, 1, 1e-10f, LogFloorMode::clamped, true);
    Reference otherRef;
    otherRef.nMels = 40;
    otherRef.floor = 1e-10;
    otherRef.additive = false;
    otherRef.periodic = true;
    // The 0.9 must have no effect because pre-emphasis is 0 here, which is why the reference can
    // run on the raw samples. This mode counts by the FFT length: 1 + (4000 - 512) / 160 = 22.
    const auto prePadded = other.computeFlatTransposed(audio, 0.9f, PaddingMode::prePadded);
    ASSERT_EQ(prePadded.melLength, 22);
    const auto otherExpected = otherRef.frames(raw, 22, 56, 56);
    for (int t = 0; t < 22; ++t)
        for (int m = 0; m < 40; ++m) expectClose(prePadded.mel[t * 40 + m], otherExpected[t][m], "prePadded " + std::to_string(t));
}

TEST(AudioMelSpectrogram, PrePaddedFramesIntoACallersBufferMatchTheFlatResult) {
    std::vector<float> audio(5000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(0.01f * static_cast<float>(i * i % 977));
    for (const float preemph : {0.0f, 0.97f}) {
        AudioMelSpectrogram mel(16000, 40, 512, 160, 400, preemph, 1, 1e-10f, LogFloorMode::clamped, true);
        // Both calls must agree to the last bit, so the vectors are compared with plain equality,
        // with and without pre-emphasis.
        const auto expected = mel.computeFlatTransposed(audio, 0.3f, PaddingMode::prePadded);
        std::vector<float> out;
        EXPECT_EQ(mel.computePrePaddedFrameMajor(audio, 0.3f, out), expected.melLength);
        EXPECT_EQ(out, expected.mel) << preemph;

        // The first call left 29 frames of 40 bands in the buffer; 2000 samples need 1 + (2000 -
        // 512) / 160 = 10, so it only has to shrink.
        const float* storage = out.data();
        EXPECT_EQ(mel.computePrePaddedFrameMajor(std::span(audio).first(2000), 0.3f, out), 10);
        EXPECT_EQ(out.data(), storage) << "a buffer with room is reused";
        // 300 samples do not fill one FFT of 512, so the result is empty and the earlier contents
        // must be gone.
        EXPECT_EQ(mel.computePrePaddedFrameMajor(std::span(audio).first(300), 0.3f, out), 0);
        EXPECT_TRUE(out.empty());
    }
}

TEST(AudioMelSpectrogram, FrameCountsFollowThePaddingRules) {
    const std::vector<float> second(16000, 0.01f);
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.computeFlat(second).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0, PaddingMode::prePadded).melLength, 97);
    EXPECT_EQ(mel.compute(second).melLength, 98);
    // The short counts fit 1 + (n - 400) / 160 with division truncating toward zero: 300 samples
    // give 1 + 0 and 200 give 1 - 1 = 0.
    EXPECT_EQ(mel.compute(std::vector<float>(300, 0.1f)).melLength, 1);
    EXPECT_EQ(mel.compute(std::vector<float>(200, 0.1f)).melLength, 0);
    EXPECT_TRUE(mel.compute(std::vector<float>(200, 0.1f)).mel.empty());

    // The last argument rounds the stored frames up to a multiple of 16, so 101 become 112 while
    // melLength keeps the real count.
    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 16);
    const auto flat = padded.computeFlat(second);
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 112);
    ASSERT_EQ(flat.mel.size(), 128u * 112);
    // Frames added by rounding hold plain 0, not the logarithm of the floor that frames of silence
    // would hold.
    for (int m = 0; m < 128; ++m)
        for (int t = 101; t < 112; ++t) ASSERT_EQ(flat.mel[m * 112 + t], 0.0f);
    const auto transposed = padded.computeFlatTransposed(second);
    EXPECT_EQ(transposed.numFrames, 112);
    for (std::size_t i = 101 * 128; i < transposed.mel.size(); ++i) ASSERT_EQ(transposed.mel[i], 0.0f);

    // A padTo below 1 is raised to 1, which means no rounding.
    for (std::int64_t padTo : {0, -5}) EXPECT_EQ(AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, padTo).padTo(), 1);
}

TEST(AudioMelSpectrogram, EmptyAudioGivesOneZeroFrameOfEachBand) {
    AudioMelSpectrogram mel;
    // One stored frame with melLength 0 lets a caller see that nothing in it is real. Asking for
    // 10 frames does not change this.
    for (const auto& result : {mel.computeFlat({}), mel.computeFlatTransposed({}),
                               mel.computeFlatTransposed({}, 0, PaddingMode::prePadded, 10)}) {
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
    }
}

TEST(AudioMelSpectrogram, ExpectedFrameCountExtendsWithTheFloorOrCutsShort) {
    AudioMelSpectrogram mel;
    const auto audio = testSignal(1600);
    // 1 + (1600 - 512) / 160 = 7 complete frames.
    const auto natural = mel.computeFlatTransposed(audio, 0, PaddingMode::prePadded);
    ASSERT_EQ(natural.melLength, 7);
    const auto longer = mel.computeFlatTransposed(audio, 0, PaddingMode::prePadded, 20);
    ASSERT_EQ(longer.melLength, 20);
    for (std::size_t i = 0; i < natural.mel.size(); ++i) ASSERT_FLOAT_EQ(longer.mel[i], natural.mel[i]);
    // Frame 9 still covers part of the signal; frames from 10 on (start 1656 ≥ 1600) are silent.
    EXPECT_GT(longer.mel[9 * 128 + 5], std::log(AudioMelSpectrogram::defaultLogFloor) + 1);
    // Frames beyond the signal go through the logarithm like the others, so they hold ln(floor)
    // and count towards melLength, unlike the zeros padTo adds.
    for (std::size_t i = 10 * 128; i < longer.mel.size(); ++i)
        ASSERT_FLOAT_EQ(longer.mel[i], std::log(0.0f + AudioMelSpectrogram::defaultLogFloor));
    const auto shorter = mel.computeFlatTransposed(audio, 0, PaddingMode::prePadded, 3);
    ASSERT_EQ(shorter.mel.size(), 3u * 128);
    for (std::size_t i = 0; i < shorter.mel.size(); ++i) ASSERT_FLOAT_EQ(shorter.mel[i], natural.mel[i]);
}

TEST(AudioMelSpectrogram, LastAudioSampleOnlyChangesTheFirstPreEmphasisedSample) {
    AudioMelSpectrogram mel;
    const auto audio = testSignal(3200);
    const auto a = mel.computeFlatTransposed(audio, 0.0f);
    const auto b = mel.computeFlatTransposed(audio, 0.8f);
    // Only frames whose window reaches sample 0 differ (frames 0 and 1 with centring).
    EXPECT_NE(a.mel[0], b.mel[0]);
    // Sample 0 sits at 256 in the padded signal. Frame 1 covers 216 to 615, but frame 2 starts at
    // 376, so from there on the results are exactly equal.
    for (std::size_t i = 2 * 128; i < a.mel.size(); ++i) ASSERT_EQ(a.mel[i], b.mel[i]);
    AudioMelSpectrogram flat(16000, 128, 512, 160, 400, 0.0f);
    EXPECT_EQ(flat.computeFlatTransposed(audio, 0.0f).mel, flat.computeFlatTransposed(audio, 0.8f).mel);
}

TEST(AudioMelSpectrogram, MelScaleAndFilterbankEdges) {
    // The linear part gives 1000 / (200 / 3) = 15, and 8000 Hz adds 27 * ln(8) / ln(6.4), about
    // 30.2456.
    EXPECT_FLOAT_EQ(AudioMelSpectrogram::hzToMel(1000), 15.000001f);
    EXPECT_NEAR(AudioMelSpectrogram::hzToMel(8000), 45.245644f, 1e-4);
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.fMin(), 0.0f);
    EXPECT_EQ(mel.fMax(), 8000.0f);
    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    ASSERT_EQ(bank[0].size(), 257u);
    EXPECT_EQ(bank[0][0], 0.0f);                   // 0 Hz is the first band's left edge
    // Bins are 16000 / 512 = 31.25 Hz apart, so bin 255 lies at 7968.75 Hz and bin 256 at 8000 Hz.
    EXPECT_GT(bank[127][255], 0.0f);              // the last band reaches up to 8 kHz
    EXPECT_NEAR(bank[127][256], 0.0f, 1e-6f);     // …where it ends
}

TEST(AudioMelSpectrogram, HannWindows) {
    const auto symmetric = AudioMelSpectrogram().getHannWindow();
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_NEAR(symmetric[0], 0.0f, 1e-7f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_NEAR(symmetric[i], symmetric[399 - i], 1e-6f);
    const auto periodic = AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 1e-10f, LogFloorMode::additive, true).getHannWindow();
    EXPECT_EQ(periodic[0], 0.0f);
    // At half of a periodic window of 400 the cosine is -1, so the value is 0.5 + 0.5 = 1; the
    // symmetric form peaks between samples 199 and 200.
    EXPECT_FLOAT_EQ(periodic[200], 1.0f);
    // A one-sample window would divide by win - 1 = 0, so it has to come out as 1.
    EXPECT_EQ(AudioMelSpectrogram(16000, 8, 16, 4, 1).getHannWindow(), std::vector<float>{1.0f});
}

TEST(AudioMelSpectrogram, RefusesParametersNoSpectrogramCanUse) {
    struct Case { std::int64_t rate, mels, fft, hop, win; };
    // Each case spoils one parameter: four zeros for rate, bands, FFT and hop, a zero window, and
    // a window of 600 that cannot fit an FFT of 512.
    for (const auto& c : {Case{0, 128, 512, 160, 400}, Case{16000, 0, 512, 160, 400}, Case{16000, 128, 0, 160, 400},
                          Case{16000, 128, 512, 0, 400}, Case{16000, 128, 512, 160, 0}, Case{16000, 128, 512, 160, 600}}) {
        EXPECT_THROW(AudioMelSpectrogram(c.rate, c.mels, c.fft, c.hop, c.win), sonwright::AudioMelSpectrogramError);
    }
}

TEST(AudioMelSpectrogram, ArraysHoldTheResultInEitherOrder) {
    using Layout = AudioMelSpectrogram::Layout;
    AudioMelSpectrogram mel(16000, 8, 64, 16, 40, 0.97f, 4);
    const auto audio = testSignal(300);
    const auto bands = mel.computeFlat(audio);
    const auto frames = mel.computeFlatTransposed(audio);
    // Centred counts use the window length, not the FFT length: 1 + (300 + 64 - 40) / 16 = 21,
    // which padTo 4 rounds up to 24.
    ASSERT_EQ(bands.melLength, 21);
    ASSERT_EQ(bands.numFrames, 24);

    // Runs both source orders into both target orders, so two copies keep the order and two
    // transpose. The flat band-major result serves as the expected value for all four.
    for (const auto& [result, order] : {std::pair{&bands, Layout::melMajor}, std::pair{&frames, Layout::frameMajor}}) {
        const auto melMajor = mel.makeMelArray(*result, order, Layout::melMajor);
        const auto frameMajor = mel.makeMelArray(*result, order, Layout::frameMajor);
        EXPECT_EQ(melMajor->shape(), (coreml::MLMultiArray::Shape{1, 8, 24}));
        EXPECT_EQ(frameMajor->shape(), (coreml::MLMultiArray::Shape{1, 24, 8}));
        for (std::int64_t m = 0; m < 8; ++m)
            for (std::int64_t t = 0; t < 24; ++t) {
                const float expected = bands.mel[static_cast<std::size_t>(m * 24 + t)];
                ASSERT_NEAR(melMajor->value({0, m, t}).floatValue(), expected, 1e-6f);
                ASSERT_NEAR(frameMajor->value({0, t, m}).floatValue(), expected, 1e-6f);
            }
    }
}

TEST(AudioMelSpectrogram, FillsStridedHalfPrecisionArraysAndRefusesMisfits) {
    using Layout = AudioMelSpectrogram::Layout;
    AudioMelSpectrogram mel(16000, 8, 64, 16, 40);
    const auto result = mel.computeFlatTransposed(testSignal(300));
    ASSERT_EQ(result.melLength, 21);
    // 24 frames with padded rows: frames past the result are cleared, padding untouched.
    auto array = coreml::MLMultiArray::make({1, 8, 24}, coreml::MLMultiArrayDataType::float16, {8 * 32, 32, 1});
    // The 7s show which elements fillMelArray writes: real frames are replaced and frames 21 to 23
    // must turn to 0. Rows are 32 apart but 24 long, so element 30 lies in the gap.
    array->fill(coreml::Number(7.0));
    mel.fillMelArray(result, Layout::frameMajor, *array, Layout::melMajor);
    for (std::int64_t m = 0; m < 8; ++m) {
        for (std::int64_t t = 0; t < 21; ++t)
            ASSERT_NEAR(array->value({0, m, t}).floatValue(), result.mel[static_cast<std::size_t>(t * 8 + m)], 0.02f);
        for (std::int64_t t = 21; t < 24; ++t) ASSERT_EQ(array->value({0, m, t}).floatValue(), 0.0f);
    }
    EXPECT_EQ(array->dataAs<coreml::Float16>()[30].toFloat(), 0.0f);  // padding was zero-filled at creation

    using coreml::MLModelError;
    // The returned lambda copies shape and type, because it runs later inside EXPECT_THAT.
    auto fillInto = [&](coreml::MLMultiArray::Shape shape, coreml::MLMultiArrayDataType type) {
        return [&mel, &result, shape, type] {
            auto target = coreml::MLMultiArray::make(shape, type);
            mel.fillMelArray(result, Layout::frameMajor, *target, Layout::melMajor);
        };
    };
    // An array may have more frames than the result, as above, but not fewer: 20 is below 21. A
    // different band count, a missing leading dimension and an integer type are refused too.
    EXPECT_THAT(fillInto({1, 8, 20}, coreml::MLMultiArrayDataType::float32),
                ThrowsKind<MLModelError>(MLModelError::Kind::shapeMismatch));
    EXPECT_THAT(fillInto({1, 9, 21}, coreml::MLMultiArrayDataType::float32),
                ThrowsKind<MLModelError>(MLModelError::Kind::shapeMismatch));
    EXPECT_THAT(fillInto({8, 21}, coreml::MLMultiArrayDataType::float32),
                ThrowsKind<MLModelError>(MLModelError::Kind::shapeMismatch));
    EXPECT_THAT(fillInto({1, 8, 21}, coreml::MLMultiArrayDataType::int32),
                ThrowsKind<MLModelError>(MLModelError::Kind::mistypedInput));
}

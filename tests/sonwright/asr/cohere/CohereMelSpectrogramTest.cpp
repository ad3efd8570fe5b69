// The Cohere front end against a double-precision naive DFT written here, its frame counts
// and zero tail, the per-row normalisation, the Slaney filter bank's branches and the
// fixed-length padding.
#include "sonwright/asr/cohere/CohereMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "sonwright/asr/cohere/CohereAsrError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Rows = std::vector<std::vector<float>>;

// The model's values with this test's own window, power, guard and epsilon.
CohereMelSpectrogram::Config modelConfig() {
    // A window of 400 samples gives a transform of 512 points, and a hop of 160 gives 100 frames
    // for a second of audio. The tests that need other values copy this configuration and change
    // single fields.
    return {.sampleRate = 16'000,
            .winLength = 400,
            .hopLength = 160,
            .nMels = 128,
            .fMin = 0.0f,
            .fMax = 8'000.0f,
            .preemph = 0.97f,
            .magPower = 2.0f,
            .logZeroGuard = 0x1p-24f,
            .cmvnEpsilon = 1e-5f};
}

// The whole front end in doubles: pre-emphasis, zero centring, Hann window, naive DFT, the
// object's filter bank, logarithm and per-row normalisation over the valid frames.
std::vector<std::vector<double>> reference(const std::vector<float>& audio, const CohereMelSpectrogram& mel) {
    const auto config = mel.config();
    const std::int64_t nFFT = mel.nFFT();
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<double> y(audio.begin(), audio.end());
    // The difference is taken from the untouched audio, so the direction of the loop does not
    // affect the result. The first sample has no predecessor and stays as it is.
    for (std::int64_t i = n - 1; i >= 1; --i) y[i] = audio[i] - static_cast<double>(config.preemph) * audio[i - 1];
    std::vector<double> window(static_cast<std::size_t>(nFFT), 0.0);
    // For 400 samples in 512 points the offset is 56, leaving 56 zeros on either side of the
    // window.
    const std::int64_t offset = (nFFT - config.winLength) / 2;
    for (std::int64_t k = 0; k < config.winLength; ++k) {
        // Dividing by winLength - 1 makes the window symmetric: it falls to zero at its first and
        // its last sample. A window of one sample would divide by zero here.
        window[offset + k] = 0.5 * (1.0 - std::cos(6.283185 * k / (config.winLength - 1)));
    }
    // There is one frame more than there are whole hops. For 6,000 samples this gives 38 frames,
    // of which 37 are valid; the extra one is set to zero at the end.
    const std::int64_t frames = n / config.hopLength + 1;
    const std::int64_t valid = n / config.hopLength;
    std::vector<std::vector<double>> out(static_cast<std::size_t>(config.nMels), std::vector<double>(frames, 0.0));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> frame(nFFT);
        for (std::int64_t i = 0; i < nFFT; ++i) {
            // Frame t is centred on sample t * hopLength. Frame 0 therefore starts at sample -256,
            // and positions outside the audio count as zero.
            const std::int64_t j = t * config.hopLength + i - nFFT / 2;
            frame[i] = (j >= 0 && j < n ? y[j] : 0.0) * window[i];
        }
        std::vector<double> power(nFFT / 2 + 1);
        for (std::int64_t k = 0; k <= nFFT / 2; ++k) {
            double re = 0, im = 0;
            for (std::int64_t i = 0; i < nFFT; ++i) {
                // The product is reduced as an integer before it becomes an angle, so the angle
                // stays below a full turn and large k * i cost no precision. For k = 256 and i =
                // 511 the product 130,816 leaves 256, which is half a turn.
                const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * i) % nFFT) / nFFT;
                re += frame[i] * std::cos(angle);
                im -= frame[i] * std::sin(angle);
            }
            power[k] = re * re + im * im;
        }
        for (std::int64_t m = 0; m < config.nMels; ++m) {
            double energy = 0;
            // The weights come from the object under test, so comparing with this reference cannot
            // reveal a wrong filter bank. The bank has its own test below.
            for (std::int64_t k = 0; k <= nFFT / 2; ++k) energy += mel.melFilter()[m][k] * power[k];
            // The guard keeps the logarithm finite when a row has no energy: silence gives
            // ln(2^-24), about -16.6.
            out[m][t] = std::log(static_cast<double>(config.logZeroGuard) + energy);
        }
    }
    for (auto& row : out) {
        // With a single valid frame the divisor valid - 1 would be zero, so the row keeps its
        // plain logarithms.
        if (valid > 1) {
            double mean = 0;
            for (std::int64_t t = 0; t < valid; ++t) mean += row[t] / valid;
            double squares = 0;
            for (std::int64_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
            // This is the sample deviation, with valid - 1 as divisor, and the epsilon is added
            // after the root. A constant row therefore becomes 0 instead of dividing by zero.
            const double denominator = config.cmvnEpsilon + std::sqrt(squares / (valid - 1));
            for (std::int64_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / denominator;
        }
        // The tail is cleared after the normalisation, whose mean and deviation are taken over the
        // valid frames alone.
        for (std::int64_t t = valid; t < frames; ++t) row[t] = 0;
    }
    return out;
}

TEST(CohereMelSpectrogramTest, AgreesWithADoublePrecisionDftForAChirpAndNoise) {
    const CohereMelSpectrogram mel(modelConfig());
    EXPECT_EQ(mel.nFFT(), 512);
    std::vector<float> chirp(6'000);
    for (std::size_t i = 0; i < chirp.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000;
        // The phase gives a frequency of 100 + 18,000 t Hz. Over the 0.375 seconds it climbs from
        // 100 Hz to 6,850 Hz, crossing much of the filter bank while staying below half the sample
        // rate.
        chirp[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (100.0 * t + 9'000.0 * t * t)));
    }
    // The fixed seed makes the noise repeat from run to run, so a failure can be reproduced.
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> noise(6'000);
    for (auto& sample : noise) sample = normal(random);

    for (const auto* audio : {&chirp, &noise}) {
        const auto output = mel.compute(*audio);
        const auto expected = reference(*audio, mel);
        ASSERT_EQ(output.mel.size(), 128u);
        ASSERT_EQ(output.mel[0].size(), expected[0].size());
        // 6,000 / 160 is 37.5, and the part of a hop left over does not count as a valid frame.
        EXPECT_EQ(output.validFrames, 37);
        for (std::size_t m = 0; m < expected.size(); ++m) {
            // Relative to the row's scale: a normalised value near 0 has no scale of its own.
            double scale = 1.0;
            for (const double value : expected[m]) scale = std::max(scale, std::abs(value));
            for (std::size_t t = 0; t < expected[m].size(); ++t) {
                ASSERT_NEAR(output.mel[m][t], expected[m][t], 1e-4 * scale)
                    << (audio == &chirp ? "chirp" : "noise") << ", row " << m << ", frame " << t;
            }
        }
    }
}

TEST(CohereMelSpectrogramTest, FramesBeyondTheAudioAreZero) {
    const CohereMelSpectrogram mel(modelConfig());
    // Empty audio still yields one frame, since 0 / 160 + 1 is 1. It is not valid, so it holds
    // only zeros.
    const auto empty = mel.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    ASSERT_EQ(empty.mel[0].size(), 1u);
    for (const auto& row : empty.mel) EXPECT_EQ(row[0], 0.0f);

    const std::vector<float> second(16'000, 0.1f);
    const auto output = mel.compute(second);
    EXPECT_EQ(output.validFrames, 100);
    EXPECT_EQ(mel.validFrameCount(16'000), 100);
    // A negative sample count is held at zero and does not give a negative number of frames.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    ASSERT_EQ(output.mel[0].size(), 101u);
    for (const auto& row : output.mel) EXPECT_EQ(row[100], 0.0f);

    // One valid frame keeps its log-mel values: nothing to normalise over.
    std::vector<float> short_(200);
    // 200 samples make 200 / 160 = 1 valid frame and 2 frames in all, the smallest input with
    // something to keep and something to clear.
    for (std::size_t i = 0; i < short_.size(); ++i) short_[i] = std::sin(static_cast<float>(i) * 0.3f);
    const auto one = mel.compute(short_);
    EXPECT_EQ(one.validFrames, 1);
    const auto expected = reference(short_, mel);
    for (std::size_t m = 0; m < 128; m += 7) {
        EXPECT_NEAR(one.mel[m][0], expected[m][0], 1e-4 * std::max(1.0, std::abs(expected[m][0])));
        // Subtracting the mean of a single frame from itself would give exactly 0, so a value
        // other than 0 shows that the normalisation was skipped.
        EXPECT_NE(one.mel[m][0], 0.0f);
        EXPECT_EQ(one.mel[m][1], 0.0f);
    }

    // Without pre-emphasis a single sample is used as it is.
    auto plain = modelConfig();
    plain.preemph = 0;
    const auto single = CohereMelSpectrogram(plain).compute(std::vector<float>{0.5f});
    EXPECT_EQ(single.validFrames, 0);
}

TEST(CohereMelSpectrogramTest, TheFilterBankTakesTheLogarithmicBranchAboveOneKilohertz) {
    auto config = modelConfig();
    // 1,000 Hz is mel 15, where the Slaney scale turns from linear to logarithmic. Starting there
    // puts all corners of the four filters on the logarithmic side.
    config.fMin = 1'000.0f;
    config.nMels = 4;
    const CohereMelSpectrogram mel(config);
    // Points in mel: 15 … 15 + ln(8) / 0.068751775, five steps; row 0 peaks at point 1.
    const float melMax = 15.0f + std::log(8.0f) / 0.068751775f;
    // One of five equal mel steps multiplies the frequency by the fifth root of 8, so the first
    // filter peaks near 1,516 Hz. Bins are 16,000 / 512 = 31.25 Hz apart, which makes bin 48 or 49
    // the nearest.
    const double centre = 1'000.0 * std::exp((melMax - 15.0f) / 5.0f * 0.068751775);
    const auto& row = mel.melFilter()[0];
    ASSERT_EQ(row.size(), 257u);
    std::size_t peak = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (row[k] > row[peak]) peak = k;
        // Bin 32 lies exactly on 1,000 Hz, so bins 0 to 31 must have no weight.
        if (k * 31.25 < 1'000.0) {
            EXPECT_EQ(row[k], 0.0f) << "bin " << k << " lies below fMin";
        }
    }
    EXPECT_NEAR(static_cast<double>(peak) * 31.25, centre, 31.25);

    // Corners that coincide give finite weights (here all 0) and finite frames.
    config.fMin = 1'000.0f;
    // With both limits equal, all corners fall on one frequency and every triangle has width 0.
    // Dividing by that width unguarded would give infinities or NaN.
    config.fMax = 1'000.0f;
    const CohereMelSpectrogram flat(config);
    for (const auto& weights : flat.melFilter()) {
        for (const float weight : weights) EXPECT_TRUE(std::isfinite(weight));
    }
    for (const auto& frames : flat.compute(std::vector<float>(1'600, 0.2f)).mel) {
        for (const float value : frames) EXPECT_TRUE(std::isfinite(value));
    }
}

TEST(CohereMelSpectrogramTest, ConfigurationsWithoutAFrameAreRefused) {
    struct Case {
        std::int64_t hop, window, mels;
        std::string named;
    };
    // Each case spoils one field and leaves the others at usable values, so the message has to
    // name that field together with its value.
    for (const auto& c : std::vector<Case>{{0, 400, 128, "hopLength 0"}, {160, 1, 128, "winLength 1"}, {160, 400, 0, "nMels 0"}}) {
        auto config = modelConfig();
        config.hopLength = c.hop;
        config.winLength = c.window;
        config.nMels = c.mels;
        EXPECT_THAT([&] { CohereMelSpectrogram{config}; },
                    ThrowsKind<CohereAsrError>(CohereAsrError::Kind::invalidInput, WhatIs(HasSubstr(c.named))));
    }
    auto config = modelConfig();
    // 257 is the first length that no longer fits 256 points, so it is rounded up to 512. A length
    // of 2 is already a power of two and stays as it is.
    config.winLength = 257;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 512);
    config.winLength = 2;
    const CohereMelSpectrogram tiny(config);
    EXPECT_EQ(tiny.nFFT(), 2);
    // Two samples are just the two ends of the Hann window, and both are 0. This is the shortest
    // window accepted.
    EXPECT_EQ(tiny.paddedWindow(), (std::vector<float>{0.0f, 0.0f}));
}

TEST(CohereMelSpectrogramTest, PadOrTruncateBringsEveryRowToTheFixedLength) {
    // With no rows there is nothing to pad, and the reported length is 0 although 5 was passed in.
    const auto none = CohereMelSpectrogram::padOrTruncate({}, 5, 3'500);
    EXPECT_TRUE(none.mel.empty());
    EXPECT_EQ(none.featureLength, 0);

    // 35 seconds of audio give 560,000 / 160 + 1 = 3,501 frames, so a full window loses its last
    // frame here.
    const auto cut = CohereMelSpectrogram::padOrTruncate(Rows(2, std::vector<float>(3'501, 1.0f)), 3'500, 3'500);
    EXPECT_EQ(cut.mel[1].size(), 3'500u);
    EXPECT_EQ(cut.featureLength, 3'500);

    const auto padded = CohereMelSpectrogram::padOrTruncate(Rows(2, std::vector<float>(101, 1.0f)), 100, 3'500);
    EXPECT_EQ(padded.mel[0].size(), 3'500u);
    // Index 100 lies past the valid length but inside the row, so it is copied unchanged. The
    // zeros begin at 101, where the row itself ended.
    EXPECT_EQ(padded.mel[0][100], 1.0f);
    EXPECT_EQ(padded.mel[0][101], 0.0f);
    EXPECT_EQ(padded.featureLength, 100);

    // The length passed in is larger than the fixed length, so it is cut from 9 to 3 and never
    // points past the row.
    const auto same = CohereMelSpectrogram::padOrTruncate(Rows{{1, 2, 3}}, 9, 3);
    EXPECT_EQ(same.mel, (Rows{{1, 2, 3}}));
    EXPECT_EQ(same.featureLength, 3);
}

}  // namespace
}  // namespace sonwright

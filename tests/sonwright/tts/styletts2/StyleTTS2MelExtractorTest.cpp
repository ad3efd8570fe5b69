// The StyleTTS2 reference mel spectrogram, checked against a naive double-precision rendering
// of the same analysis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::Each;
using testing::FloatNear;

// Builds the standard extractor once, on first use, and shares it among the tests.
const StyleTTS2MelExtractor& extractor() {
    static const auto standard = StyleTTS2MelExtractor::standard();
    return standard;
}

// (ln(e + 1e-5) + 4) / 4 of every band and frame, band-major, by direct DFT in double.
std::vector<double> referenceMel(const std::vector<float>& audio, std::int64_t frames) {
    // The 1200-sample window sits in the middle of the 2048-point transform, so it starts at (2048
    // - 1200) / 2 = 424. A real signal has 2048 / 2 + 1 = 1025 distinct bins.
    const int n = 2048, bins = 1025, win = 1200, hop = 300, mels = 80;
    std::vector<double> padded;
    const auto size = static_cast<std::int64_t>(audio.size());
    for (std::int64_t i = -1024; i < size + 1024; ++i) {
        // Mirrors around the end samples without repeating them: index -1 reads sample 1, and
        // index size reads sample size - 2. For audio shorter than the padding the mirrored index
        // can still fall outside, and the clamp on the next line pulls it to the nearest end.
        std::int64_t k = i < 0 ? -i : (i >= size ? 2 * (size - 1) - i : i);
        k = std::clamp<std::int64_t>(k, 0, size - 1);
        padded.push_back(size == 0 ? 0.0 : audio[k]);
    }
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    std::vector<double> edges;
    // 82 edges, evenly spaced on the mel scale from 0 to 8000 Hz, serve 80 overlapping triangles.
    // Each band uses three neighbouring edges.
    for (int i = 0; i < mels + 2; ++i) edges.push_back(700.0 * (std::pow(10.0, mel(8000.0) * i / (mels + 1) / 2595.0) - 1));
    std::vector<double> out(static_cast<std::size_t>(mels * frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            std::complex<double> sum;
            for (int i = 0; i < win; ++i) {
                // Dividing by win and not by win - 1 gives the periodic Hann window, whose peak of
                // 1 falls at i = 600.
                const double w = 0.5 * (1 - std::cos(2 * M_PI * i / win));
                // The sum skips the zero-padded parts of the transform, so 424 has to be added to
                // both the sample index and the phase.
                sum += padded[t * hop + 424 + i] * w * std::polar(1.0, -2 * M_PI * k * (424 + i) / n);
            }
            power[k] = std::norm(sum);
        }
        for (int m = 0; m < mels; ++m) {
            double energy = 0;
            for (int k = 0; k < bins; ++k) {
                // Bin frequencies are laid out for 16 kHz, 7.8125 Hz apart, to match the bank
                // under test whatever rate the audio has.
                const double f = k * 16000.0 / n;
                const double rise = (f - edges[m]) / (edges[m + 1] - edges[m]);
                const double fall = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
                // The smaller of the two slopes forms the triangle. Outside the band one slope is
                // negative, and the maximum with 0 removes it.
                energy += std::max(0.0, std::min(rise, fall)) * power[k];
            }
            out[m * frames + t] = (std::log(energy + 1e-5) + 4) / 4;
        }
    }
    return out;
}

TEST(StyleTTS2MelExtractorTest, FrameCountsFollowTheHop) {
    // The count is samples / 300 + 1 with whole-number division: 24000 gives 81, 299 gives 1 and
    // 300 gives 2. Empty audio still yields one frame.
    for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, std::int64_t>>{
             {24000, 81}, {299, 1}, {300, 2}, {1, 1}, {0, 1}}) {
        const auto result = extractor().compute(std::vector<float>(samples, 0.25F));
        EXPECT_EQ(result.frames, frames) << samples;
        EXPECT_EQ(result.mel.size(), static_cast<std::size_t>(80 * frames)) << samples;
    }
    // The floor that the 1e-5 offset sets for zero energy: ln(1e-5) is about -11.513, and (-11.513
    // + 4) / 4 is about -1.878.
    const float silence = (std::log(0.00001F) + 4.0F) / 4.0F;
    EXPECT_NEAR(silence, -1.8782, 1e-4);
    EXPECT_THAT(extractor().compute({}).mel, Each(FloatNear(silence, 1e-6)));
}

TEST(StyleTTS2MelExtractorTest, ReflectPaddingMirrorsWithoutTheEdgeAndClamps) {
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({1, 2, 3, 4, 5}, 2), ElementsAre(3, 2, 1, 2, 3, 4, 5, 4, 3));
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({7}, 3), ElementsAre(7, 7, 7, 7, 7, 7, 7));
    // Two samples cannot fill a padding of three by mirroring. On the left, indices 3, 2 and 1 all
    // end at the last sample, and on the right 0, -1 and -2 end at the first.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({1, 2}, 3), ElementsAre(2, 2, 2, 1, 2, 1, 1, 1));
    // Empty input has nothing to mirror, so the padding is zeros, two on each side.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({}, 2), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({4, 5}, 0), ElementsAre(4, 5));
}

TEST(StyleTTS2MelExtractorTest, FilterbankLeavesTheEdgeBinsEmptyAndPeaksAtMostOne) {
    const auto& bank = extractor().melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80U * 1025U);
    for (int m = 0; m < 80; ++m) {
        const float* row = bank.data() + m * 1025;
        // Bin 0 lies on the lowest edge at 0 Hz and bin 1024 on the highest at 8000 Hz, where the
        // triangles have zero weight.
        EXPECT_EQ(row[0], 0.0F) << m;
        EXPECT_EQ(row[1024], 0.0F) << m;
        EXPECT_LE(*std::max_element(row, row + 1025), 1.0F) << m;
        // Every band must cover at least one bin, or its output would stay at the silence floor
        // whatever the sound.
        EXPECT_GT(*std::max_element(row, row + 1025), 0.0F) << m;
    }
    // The stored window is already padded to the transform length. It starts at 424, where the
    // Hann value is itself 0, peaks at 1024 and is back to 0 from 1624 on.
    const auto& window = extractor().window();
    EXPECT_EQ(window[423], 0.0F);
    EXPECT_EQ(window[424], 0.0F);
    EXPECT_FLOAT_EQ(window[424 + 600], 1.0F);
    EXPECT_EQ(window[424 + 1200], 0.0F);
}

TEST(StyleTTS2MelExtractorTest, ValuesMatchADirectTransformAndAToneFindsItsBand) {
    // A 1 kHz tone at 24 kHz falls on bin 1000 / (24000 / 2048) ≈ 85.3, which the bank, laid
    // out for 16 kHz, reads as about 665 Hz.
    std::vector<float> audio(700);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.5F * std::sin(2.0F * static_cast<float>(M_PI) * 1000.0F * static_cast<float>(i) / 24000.0F) +
                   0.01F * std::cos(0.3F * static_cast<float>(i));
    }
    const auto result = extractor().compute(audio);
    // 700 samples give 700 / 300 + 1 = 3 frames, and the index arithmetic further down relies on
    // that 3.
    ASSERT_EQ(result.frames, 3);
    const auto reference = referenceMel(audio, result.frames);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // The tolerance is relative for values above 1 in size and a fixed 1e-4 below that, so
        // values near zero do not demand impossible precision.
        EXPECT_NEAR(result.mel[i], reference[i], 1e-4 * std::max(1.0, std::fabs(reference[i]))) << i;
    }
    // The loudest band of the middle frame is one that holds bin 85.
    const auto& bank = extractor().melFilterbankFlat();
    int loudest = 0;
    for (int m = 1; m < 80; ++m) {
        // Values are stored band by band, three frames to a band, so m * 3 + 1 is the middle frame
        // of band m.
        if (result.mel[m * 3 + 1] > result.mel[loudest * 3 + 1]) loudest = m;
    }
    EXPECT_GT(bank[loudest * 1025 + 85], 0.0F) << loudest;
}

TEST(StyleTTS2MelExtractorTest, RefusesSizesThatCannotAnalyse) {
    // A window of 4096 samples cannot fit into a 2048-point transform. The second case has a hop
    // of 0, which would leave frames with no spacing. Both must be refused on construction.
    EXPECT_THAT([] { StyleTTS2MelExtractor(2048, 4096, 300, 80, 16000, -4, 4, 1e-5F); },
                testsupport::ThrowsKind<StyleTTS2Error>(StyleTTS2Error::Kind::invalidTensorShape));
    EXPECT_THAT([] { StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5F); },
                testsupport::ThrowsKind<StyleTTS2Error>(StyleTTS2Error::Kind::invalidTensorShape));
}

}  // namespace
}  // namespace sonwright

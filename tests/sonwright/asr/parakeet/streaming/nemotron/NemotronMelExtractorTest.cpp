// The Nemotron mel front end: the frame counts of its centred framing and its band-major
// layout, against the shared spectrogram engine computed directly.
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronMelExtractor.hpp"

#include <gtest/gtest.h>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "support/AudioFixtures.hpp"

namespace sonwright {
namespace {

TEST(NemotronMelExtractorTest, FramesFollowTheCentredFraming) {
    const auto extractor = NemotronMelExtractor::make(128);
    EXPECT_EQ(extractor.nMels, 128);
    EXPECT_EQ(extractor.hopLength, 160);
    EXPECT_EQ(extractor.mel->nFFT(), 512);
    EXPECT_EQ(extractor.mel->winLength(), 400);
    EXPECT_FALSE(extractor.mel->windowPeriodic());
    EXPECT_FLOAT_EQ(extractor.mel->fMax(), 8000.0f);

    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // Centred framing gives samples / 160 + 1 frames, rounded down: 35,840 / 160 + 1 = 225 and
    // 8,960 / 160 + 1 = 57. One sample or none still gives one frame, so the time axis is not
    // empty.
    for (const auto& c : std::vector<Case>{{35'840, 225}, {17'920, 113}, {8'960, 57}, {1, 1}, {0, 1}}) {
        const auto mel = extractor.melSpectrogram(testsupport::sine(440, 16'000, static_cast<std::int64_t>(c.samples)));
        EXPECT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, c.frames})) << c.samples << " samples";
        EXPECT_EQ(mel->dataType(), coreml::MLMultiArrayDataType::float32);
    }
    // The single frame for empty input holds plain zeros, not the logarithm of the small additive
    // floor, which would be negative.
    const auto empty = extractor.melSpectrogram({});
    for (std::int64_t m = 0; m < 128; ++m) EXPECT_EQ(empty->value({0, m, 0}).floatValue(), 0.0f);
}

TEST(NemotronMelExtractorTest, BandsHoldTheFramesOfTheSpectrogramEngine) {
    const auto extractor = NemotronMelExtractor::make(128);
    const auto audio = testsupport::sine(523, 16'000, 4'000);
    const auto mel = extractor.melSpectrogram(audio);

    // These arguments have to agree with what make(128) sets up: 128 bands, a transform of 512, a
    // hop of 160 and a window of 400. If one differs, the exact comparison below fails.
    AudioMelSpectrogram reference(16'000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto frameMajor = reference.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
    // 4,000 samples give 4,000 / 160 + 1 = 26 frames. The length is asserted first because it
    // bounds the indices of both arrays in the loops.
    ASSERT_EQ(mel->shape()[2], frameMajor.melLength);
    for (std::int64_t t = 0; t < frameMajor.melLength; ++t) {
        for (std::int64_t m = 0; m < 128; ++m) {
            // The reference stores whole frames one after another, the extractor whole bands. Band
            // 5 of frame 3 is therefore flat index 3 * 128 + 5 = 389 here and {0, 5, 3} there.
            // Equality is exact, with no tolerance.
            ASSERT_EQ(mel->value({0, m, t}).floatValue(), frameMajor.mel[static_cast<std::size_t>(t * 128 + m)])
                << "band " << m << ", frame " << t;
        }
    }
    // Every call stands alone: the same samples give the same values the second time.
    const auto again = extractor.melSpectrogram(audio);
    EXPECT_EQ(again->value({0, 5, 3}).floatValue(), mel->value({0, 5, 3}).floatValue());
}

}  // namespace
}  // namespace sonwright

/*
 * Tests the mel front end, which turns a fixed-size audio window and a count of valid samples into
 * a padded feature array and a frame count. One part feeds a synthetic signal through features()
 * and recomputes the statistics of the result. Another calls the normalisation step directly on
 * hand-worked numbers, and the last covers rejected input.
 */
#include "sonwright/asr/parakeet/unified/UnifiedMelExtractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;

// Eight bands over 1600 samples: 11 frames of 160 samples.
constexpr std::int64_t melBands = 8;
constexpr std::int64_t melWindowSamples = 1600;

// Two tones and a little deterministic noise, so that every band varies from frame to frame.
std::vector<float> melTestSignal() {
    // The noise comes from a fixed seed with unsigned arithmetic that wraps by definition, so
    // every run sees the same samples.
    auto samples = testsupport::sine(300, 16'000, melWindowSamples);
    const auto high = testsupport::sine(2'900, 16'000, melWindowSamples, 1, 0.2f);
    unsigned state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 1'103'515'245u + 12'345u;
        const float noise = static_cast<float>((state >> 16) & 0x7FFF) / 32768.0f - 0.5f;
        // The ramp restarts every 700 samples, which makes the low tone's energy differ between
        // frames. A steady tone would leave a band nearly constant, and the small epsilon in the
        // divisor would then pull its variance visibly below 1. The noise adds at most 0.025
        // either way.
        samples[i] = samples[i] * static_cast<float>(i % 700) / 700.0f + high[i] + 0.05f * noise;
    }
    return samples;
}

// Reads the array as float32, so the caller must know the type. The braces build the vector from a
// pointer range, here 1 × 8 × 11 = 88 values.
std::vector<float> melValues(const coreml::MLMultiArray& array) {
    const float* data = array.dataAs<float>();
    return {data, data + array.count()};
}

TEST(UnifiedMelExtractor, NormalisesEachBandOverItsValidFramesWithTheUnbiasedDeviation) {
    const auto extractor = UnifiedMelExtractor::make(melBands, melWindowSamples);
    ASSERT_EQ(extractor.totalFrames, 11);
    const auto window = melTestSignal();
    // A partial last hop does not count.
    for (const auto& [validCount, validFrames] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{479, 2}, {959, 5}, {melWindowSamples, 10}}) {
        SCOPED_TRACE(validCount);
        // Valid frames are whole hops of 160: 479 / 160 gives 2, 959 / 160 gives 5, and a full
        // window gives 10. The eleventh frame therefore counts as padding even when every sample
        // is valid.
        const auto [mel, length] = extractor.features(window, validCount);
        ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, melBands, 11}));
        EXPECT_EQ(mel->dataType(), coreml::MLMultiArrayDataType::float32);
        ASSERT_EQ(length->dataType(), coreml::MLMultiArrayDataType::int32);
        EXPECT_EQ(length->dataAs<std::int32_t>()[0], validFrames);
        const auto values = melValues(*mel);
        // Band-major: band m's frames are values[m * 11 ... m * 11 + 10].
        for (std::int64_t m = 0; m < melBands; ++m) {
            double sum = 0.0, squares = 0.0;
            for (std::int64_t t = 0; t < validFrames; ++t) sum += values[static_cast<std::size_t>(m * 11 + t)];
            const double mean = sum / static_cast<double>(validFrames);
            for (std::int64_t t = 0; t < validFrames; ++t) {
                squares += std::pow(values[static_cast<std::size_t>(m * 11 + t)] - mean, 2.0);
            }
            EXPECT_NEAR(mean, 0.0, 1e-4) << "band " << m;
            // Divided by n − 1 the variance is 1; divided by n it would be (n − 1) / n.
            EXPECT_NEAR(squares / static_cast<double>(validFrames - 1), 1.0, 1e-3) << "band " << m;
            // Frames past the valid ones must be exactly 0, not merely small, and must not have
            // entered the mean.
            for (std::int64_t t = validFrames; t < 11; ++t) {
                EXPECT_EQ(values[static_cast<std::size_t>(m * 11 + t)], 0.0f) << "band " << m << " frame " << t;
            }
        }
    }
}

TEST(UnifiedMelExtractor, FewerThanTwoValidFramesGiveSilence) {
    const auto extractor = UnifiedMelExtractor::make(melBands, melWindowSamples);
    const auto window = melTestSignal();
    // Below one hop no frame is valid; one valid frame is its own mean.
    for (const auto& [validCount, frames] : std::vector<std::pair<std::int64_t, std::int32_t>>{
             {0, 0}, {1, 0}, {159, 0}, {160, 1}, {319, 1}}) {
        SCOPED_TRACE(validCount);
        const auto [mel, length] = extractor.features(window, validCount);
        EXPECT_EQ(length->dataAs<std::int32_t>()[0], frames);
        // With a single frame, n − 1 would be 0, so this also proves that the division did not
        // produce NaN.
        EXPECT_THAT(melValues(*mel), testing::Each(0.0f));
    }
}

TEST(UnifiedMelExtractor, NormalisationTakesTheDeviationOfEachBandPlusEpsilon) {
    struct Case {
        const char* name;
        std::int64_t nMels, frames, validFrames;
        std::vector<float> frameMajor;
        std::vector<float> expected;
    };
    const float root2 = std::sqrt(2.0f);
    // Input is frame by frame, unlike the array from features(): {1, 10, 3, 30} holds 1, 3 for the
    // first band and 10, 30 for the second. For {0, 2e-5} the mean is 1e-5 and the deviation
    // 1.41421e-5, so the result is 1e-5 / 2.41421e-5 = 0.41421; epsilon under the root would give
    // about 0.003.
    const Case cases[] = {
        {"unbiased: variance 1, not 2/3", 1, 3, 3, {1, 2, 3}, {-1 / (1 + 1e-5f), 0, 1 / (1 + 1e-5f)}},
        {"frames past the valid ones are 0", 1, 3, 2, {5, 7, 100}, {-1 / (root2 + 1e-5f), 1 / (root2 + 1e-5f), 0}},
        {"the epsilon joins the deviation, not the variance", 1, 2, 2, {0, 2e-5f}, {-0.41421f, 0.41421f}},
        {"one valid frame divides by 1", 1, 2, 1, {4, 9}, {0, 0}},
        {"no valid frame", 1, 2, 0, {4, 9}, {0, 0}},
        {"each band on its own", 2, 2, 2, {1, 10, 3, 30},
         {-1 / (root2 + 1e-5f), -10 / (std::sqrt(200.0f) + 1e-5f), 1 / (root2 + 1e-5f), 10 / (std::sqrt(200.0f) + 1e-5f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = c.frameMajor;
        UnifiedMelExtractor::normalizePerFeature(buffer, c.nMels, c.frames, c.validFrames);
        ASSERT_EQ(buffer.size(), c.expected.size());
        // Epsilon moves the larger inputs by no more than about 1e-5, which is within this
        // tolerance, so the 2e-5 case is the one that pins it down.
        for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_NEAR(buffer[i], c.expected[i], 2e-5f) << i;
    }
}

TEST(UnifiedMelExtractor, RefusesAWindowOfAnotherLengthOrAValidCountOutsideIt) {
    const auto extractor = UnifiedMelExtractor::make(melBands, melWindowSamples);
    const std::vector<float> window(melWindowSamples, 0.0f);
    const std::vector<float> shorter(melWindowSamples - 1, 0.0f);
    const auto refused = ThrowsKind<ASRError>(ASRError::Kind::processingFailed);
    EXPECT_THAT([&] { extractor.features(shorter, 0); }, refused);
    EXPECT_THAT([&] { extractor.features(window, -1); }, refused);
    // The upper bound is inclusive: 1,600 is accepted in the first test, and 1,601 is refused
    // here.
    EXPECT_THAT([&] { extractor.features(window, melWindowSamples + 1); }, refused);
}

}  // namespace
}  // namespace sonwright

/*
 * Checks that resampling in blocks gives the same signal as one call over the whole input, and
 * that unusable rates are refused on construction.
 */
#include "platform/Resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

using platform::Resampler;

TEST(Resampler, BlocksGiveTheSameSignalAsOneWhole) {
    std::vector<float> input(44100);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const auto whole = Resampler::resample(input, 44100, 16000);
    // One second at 44100 Hz becomes one second at 16000 Hz, give or take a sample of rounding.
    EXPECT_NEAR(static_cast<double>(whole.size()), 16000.0, 1.0);

    Resampler streaming(44100, 16000);
    std::vector<float> pieces;
    // 44 blocks of 1000 and a last one of 100; the min keeps subspan inside the input.
    for (std::size_t at = 0; at < input.size(); at += 1000)
        streaming.process(std::span<const float>(input).subspan(at, std::min<std::size_t>(1000, input.size() - at)), pieces);
    // Must follow the last block: it appends the output still owed, so the lengths can match.
    streaming.finish(pieces);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-5f);
}

TEST(Resampler, RefusesRatesThatAreNotFinitePositiveNumbers) {
    for (double rate : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
        EXPECT_THROW(Resampler(rate, 16000), platform::ResamplerError);
        EXPECT_THROW(Resampler(16000, rate), platform::ResamplerError);
    }
    // Empty input is no error.
    EXPECT_TRUE(Resampler::resample({}, 8000, 16000).empty());
}

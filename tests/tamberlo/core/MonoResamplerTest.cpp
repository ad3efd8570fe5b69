/*
 * Feeds generated sines through the converter in small buffers, as a recording would arrive, and
 * compares the joined output with the ideal 16 kHz signal. A converter keeps state between
 * process() calls, and flush() hands out what the filter still holds, so lengths are compared only
 * after it. Capacity and the refusal of bad formats are checked separately.
 */
#include "tamberlo/core/MonoResampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using tamberlo::MonoResampler;

namespace {

// `seconds` of a sine in every channel, interleaved; `signs` gives each channel's polarity.
std::vector<float> sine(double rate, std::vector<float> signs, double frequency, double seconds, float amplitude) {
    // Counts frames, not samples: half a second at 48000 gives 24000 frames, which is 48000 floats
    // in stereo.
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> out;
    out.reserve(frames * signs.size());
    for (std::size_t i = 0; i < frames; ++i) {
        // Computed once per frame, so channels with opposite signs are exact negatives and their
        // average is zero.
        const auto value = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
        for (float sign : signs) out.push_back(sign * value);
    }
    return out;
}

// Feeds `interleaved` in buffers of `framesPerBuffer` and gathers the output.
std::vector<float> convertInBuffers(MonoResampler& converter, const std::vector<float>& interleaved,
                                    unsigned channels, std::size_t framesPerBuffer) {
    std::vector<float> out;
    const std::size_t frames = interleaved.size() / channels;
    // framesPerBuffer must be above 0, or the loop never moves on. The last buffer may be shorter:
    // 48000 frames in steps of 1024 give 46 full buffers and one of 896.
    for (std::size_t first = 0; first < frames; first += framesPerBuffer) {
        const std::size_t count = std::min(framesPerBuffer, frames - first);
        auto chunk = converter.process(interleaved.data() + first * channels, count);
        EXPECT_TRUE(chunk.has_value());
        // The rates are fixed here, so this helper suits only converters from 48000 to 16000. It
        // does not flush, which is left to the caller.
        EXPECT_LE(chunk->size(), MonoResampler::outputCapacity(48000, 16000, count));
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return out;
}

}  // namespace

TEST(MonoResampler, OutputCapacityIsTheTruncatedRatioPlusHeadroom) {
    // 1024 × 16000 / 48000 is 341.3, cut to 341, and the headroom of 32 makes 373. An empty buffer
    // still gets the 32.
    EXPECT_EQ(MonoResampler::outputCapacity(48000, 16000, 1024), 373u);
    EXPECT_EQ(MonoResampler::outputCapacity(44100, 16000, 1024), 403u);  // 371.5 truncated
    EXPECT_EQ(MonoResampler::outputCapacity(16000, 16000, 1024), 1056u);
    EXPECT_EQ(MonoResampler::outputCapacity(48000, 16000, 0), 32u);
}

TEST(MonoResampler, RefusesUnusableFormats) {
    EXPECT_EQ(MonoResampler::create(0, 1, 16000), nullptr);
    EXPECT_EQ(MonoResampler::create(-48000, 1, 16000), nullptr);
    // NaN compares false with everything, so a plain test for rates of 0 or less would let it
    // through.
    EXPECT_EQ(MonoResampler::create(NAN, 1, 16000), nullptr);
    EXPECT_EQ(MonoResampler::create(48000, 0, 16000), nullptr);
    EXPECT_NE(MonoResampler::create(44100, 6, 16000), nullptr);
}

TEST(MonoResampler, ConvertsBuffersAsOneContinuousSignal) {
    auto converter = MonoResampler::create(48000, 2, 16000);
    ASSERT_NE(converter, nullptr);
    const auto input = sine(48000, {1, 1}, 440, 1.0, 0.5f);
    auto output = convertInBuffers(*converter, input, 2, 1024);
    EXPECT_GT(output.size(), 15000u);  // the filter holds back a little until the end
    const auto tail = converter->flush();
    ASSERT_TRUE(tail.has_value());
    output.insert(output.end(), tail->begin(), tail->end());

    // A second of input gives a second of output.
    EXPECT_NEAR(static_cast<double>(output.size()), 16000, 1);
    // No seams between buffers: away from the ends the output is the same sine, in time.
    double worst = 0;
    // Skips 500 samples, about 31 ms, at each end, where the filter lacks neighbours on one side.
    for (std::size_t i = 500; i + 500 < output.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The ideal sine has no time offset, so a delay shows up as an error: a shift of one
        // sample at 440 Hz already differs by up to about 0.086, far above the limit of 0.01.
        worst = std::max(worst, std::abs(output[i] - 0.5 * std::sin(2 * std::numbers::pi * 440 * t)));
    }
    EXPECT_LT(worst, 0.01);
}

TEST(MonoResampler, AveragesTheChannels) {
    auto converter = MonoResampler::create(48000, 2, 16000);
    ASSERT_NE(converter, nullptr);
    // Opposite channels cancel out.
    const auto output = convertInBuffers(*converter, sine(48000, {1, -1}, 440, 0.5, 0.5f), 2, 1024);
    // Without this, the loop below would pass on no output at all.
    ASSERT_FALSE(output.empty());
    for (float sample : output) ASSERT_NEAR(sample, 0.0f, 1e-6f);
}

TEST(MonoResampler, AnEmptyBufferGivesNothingAndEndsNothing) {
    auto converter = MonoResampler::create(48000, 1, 16000);
    ASSERT_NE(converter, nullptr);
    // The result holds a value that is empty, which differs from a failure without a value.
    auto empty = converter->process(nullptr, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    const auto output = convertInBuffers(*converter, sine(48000, {1}, 440, 0.5, 0.5f), 1, 1024);
    // 24000 frames at a third of the rate give 8000 samples, so the empty call neither ended the
    // stream nor added anything.
    EXPECT_NEAR(static_cast<double>(output.size() + converter->flush()->size()), 8000, 1);
}

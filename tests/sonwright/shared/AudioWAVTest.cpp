/*
 * Builds WAV bytes from float samples and checks them at fixed offsets. The helpers decode
 * little-endian fields, and samplesOf turns whatever follows the 44-byte header back into
 * integers, so scaling, header and refusal of bad rates are each tested from output alone.
 */
#include "sonwright/shared/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sonwright/shared/AudioConverterError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AudioConverterError;
using sonwright::AudioWAV;
using testsupport::ThrowsKind;

namespace {
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is cast first because it would promote to signed int, where a value of 128 or
    // more shifted by 24 reaches the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
    std::vector<std::int16_t> out;
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(s16(b, at));
    return out;
}
}  // namespace

TEST(AudioWAV, ScalesAndClipsSamples) {
    const std::vector<float> samples{1.5f, -2.0f, 0.5f};
    // Without normalizing, samples clip to ±1 and scale by 32767, dropping the fraction: 0.5 gives
    // 16383.5, stored as 16383.
    EXPECT_EQ(samplesOf(AudioWAV::data(samples, 16000, false)), (std::vector<std::int16_t>{32767, -32767, 16383}));
    // Normalizing divides by the peak magnitude 2.0 first, so 1.5 becomes 0.75 and then 24575.
    // Silence has peak 0 and must stay 0.
    EXPECT_EQ(samplesOf(AudioWAV::data(samples, 16000, true)), (std::vector<std::int16_t>{24575, -32767, 8191}));
    EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{0, 0}, 16000, true)), (std::vector<std::int16_t>{0, 0}));
    EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{std::nanf("")}, 16000, false)), (std::vector<std::int16_t>{32767}));
}

TEST(AudioWAV, HeaderDescribesMono16BitPCM) {
    const auto empty = AudioWAV::data({}, 16000, false);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::memcmp(empty.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(std::memcmp(empty.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(empty, 16), 16u);
    EXPECT_EQ(u32(empty, 20), 1u | 1u << 16);  // PCM, one channel
    EXPECT_EQ(u32(empty, 24), 16000u);
    EXPECT_EQ(u32(empty, 28), 32000u);
    EXPECT_EQ(u32(empty, 32), 2u | 16u << 16);  // block align, bits
    EXPECT_EQ(std::memcmp(empty.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32(empty, 40), 0u);

    const auto odd = AudioWAV::data(std::vector<float>{0.1f}, 22050.5, false);
    EXPECT_EQ(u32(odd, 4), 38u);
    EXPECT_EQ(u32(odd, 24), 22050u);
    // The byte rate comes from the unrounded rate: 22050.5 * 2 = 44101, not 22050 * 2 = 44100.
    EXPECT_EQ(u32(odd, 28), 44101u);
    EXPECT_EQ(u32(odd, 40), 2u);
}

TEST(AudioWAV, RefusesRatesTheHeaderCannotHold) {
    // Doubling 2147483648 for the byte rate gives 2^32, one more than a 32-bit field holds.
    for (double rate : {-1.0, 2147483648.0, std::nan(""), double(INFINITY)}) {
        EXPECT_THAT([&] { AudioWAV::data(std::vector<float>{0}, rate, false); },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::invalidSampleRate))
            << rate;
    }
}

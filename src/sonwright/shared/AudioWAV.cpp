/*
 * Builds a complete mono 16-bit WAV image in memory. Size and rate are checked first, since both
 * end up in 32-bit header fields. One pass over the samples finds the peak, then the header and
 * the converted samples are written byte by byte, low byte first, whatever the machine's own byte
 * order.
 */
#include "sonwright/shared/AudioWAV.hpp"

#include "sonwright/shared/AudioConverterError.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonwright {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The cast truncates toward zero, so 0.5 gives 16383. Clipping at -1 makes -32767 the lowest
// result.
std::int16_t toInt16(float x) {
    if (x < 1.0f) return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
    return 32767;
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    // The upper bound keeps the byte rate, twice the sample rate, within 32 bits; the negated test
    // also rejects NaN.
    if (!(sampleRate >= 0 && sampleRate < 2147483648.0)) throw AudioConverterError::invalidSampleRate(sampleRate);
    const std::uint64_t dataBytes = std::uint64_t{samples.size()} * 2;
    if (dataBytes > 0xFFFFFFFFull - 36) throw AudioConverterError::inputTooLarge(samples.size());

    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::fabs(x));  // NaN never wins a comparison
    // An empty or silent input has peak 0 and must not be divided by it.
    const bool scale = normalize && peak > 0;

    std::vector<std::uint8_t> bytes(44 + dataBytes);
    std::uint8_t* h = bytes.data();
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<std::uint32_t>(dataBytes + 36));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, static_cast<std::uint32_t>(sampleRate));
    put32(h + 28, static_cast<std::uint32_t>(2 * sampleRate));
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, static_cast<std::uint32_t>(dataBytes));
    std::uint8_t* out = h + 44;
    for (float x : samples) {
        put16(out, static_cast<std::uint16_t>(toInt16(scale ? x / peak : x)));
        out += 2;
    }
    return bytes;
}

}  // namespace sonwright

#pragma once
// Writes mono float samples as the bytes of a 16-bit PCM WAV file (RIFF/WAVE, 44-byte header).
//
// Stateless; safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

class AudioWAV {
public:
    AudioWAV() = delete;

    // With `normalize` the samples are first divided by their peak (unless it is 0). Values
    // are clipped to [-1, 1] and scaled by 32767 (NaN becomes 32767). Throws
    // AudioConverterError: invalidSampleRate unless 0 ≤ rate < 2^31, inputTooLarge when the
    // data would not fit the header's 32-bit sizes.
    static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace sonwright

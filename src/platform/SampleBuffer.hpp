#pragma once
// Captured audio as a capture API hands it over: an optional stream description, a sample
// (frame) count and the PCM bytes in the description's layout (interleaved frames, or one
// block per channel one after the other when non-interleaved).
//
// A plain value; thread safe as any value.

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

class SampleBuffer {
public:
    // The data holds fewer bytes than the description and the sample count need.
    static constexpr std::int32_t statusDataTooShort = -12737;
    // The destination's format differs from the description, or cannot hold the samples.
    static constexpr std::int32_t statusFormatMismatch = -12731;

    SampleBuffer() = default;
    SampleBuffer(std::optional<StreamDescription> description, std::uint32_t sampleCount, std::vector<std::byte> data)
        : description_(description), sampleCount_(sampleCount), data_(std::move(data)) {}

    // Interleaved frames of 32-bit floats, `channels` per frame.
    static SampleBuffer fromFloats(double sampleRate, std::uint32_t channels, const std::vector<float>& interleaved);
    // Interleaved frames of 16-bit integers, `channels` per frame.
    static SampleBuffer fromInt16(double sampleRate, std::uint32_t channels, const std::vector<std::int16_t>& interleaved);

    const std::optional<StreamDescription>& streamDescription() const { return description_; }
    std::uint32_t sampleCount() const { return sampleCount_; }
    const std::vector<std::byte>& data() const { return data_; }

    // Whether the data holds all sampleCount() frames of the description's layout.
    bool holdsAllSamples() const;

    // Copies frames [offset, offset + count) into the start of `destination`, which must be in
    // the description's format with room for `count` frames. Returns 0 or a negative status.
    std::int32_t copyPCMData(std::uint32_t offset, std::uint32_t count, PCMBuffer& destination) const;

private:
    std::optional<StreamDescription> description_;
    std::uint32_t sampleCount_ = 0;
    std::vector<std::byte> data_;
};

}  // namespace platform

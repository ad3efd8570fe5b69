#pragma once
// A block of linear PCM audio in a known format: a capacity in frames, a length of valid
// frames, and the samples (one buffer per channel, or one interleaved buffer).
//
// Made with make(), which refuses a capacity whose bytes would not fit in memory sensibly.
// A buffer is a value; it is not safe to write from several threads at once.

#include "platform/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

class PCMBuffer {
public:
    // nullopt when the capacity's byte size does not fit the address space.
    static std::optional<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Lengths above the capacity are capped to it.
    void setFrameLength(std::uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

    // Start of channel `channel`'s samples when the format is 32-bit float, else nullptr. In an
    // interleaved buffer consecutive samples of one channel lie channelCount() floats apart.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;

    // The raw bytes of buffer `index` (one per channel when deinterleaved, one in all).
    std::span<std::byte> bufferBytes(std::uint32_t index);
    std::uint32_t bufferCount() const { return format_.isInterleaved() ? 1 : format_.channelCount(); }

    // Channel `channel`'s first frameLength() samples as 32-bit floats in [-1, 1) for integers.
    void copyChannelAsFloat(std::uint32_t channel, float* destination) const;
    // The average of all channels' first frameLength() samples.
    void mixToMonoFloat(float* destination) const;

private:
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    double sampleAsDouble(std::uint32_t channel, std::uint32_t frame) const;
    const std::byte* channelStart(std::uint32_t channel) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::byte> bytes_;
};

}  // namespace platform

/*
 * Holds PCM samples in one block of bytes, interleaved or channel after channel, and converts them
 * to float. channelStart hides the layout from the readers; sampleAsDouble handles the sample
 * formats one value at a time, and the copy and mix functions bypass it for non-interleaved float
 * data.
 */
#include "platform/PCMBuffer.hpp"

#include <cstring>
#include <limits>
#include <utility>

namespace platform {

namespace {
// Refuse buffers above 16 GiB: no caller needs that much in one block.
constexpr std::uint64_t maxBufferBytes = std::uint64_t{1} << 34;
}  // namespace

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // Computed in 64 bits before anything is allocated: 4294967295 frames of stereo float need
    // almost 32 GiB and give nullopt instead of a wrapped, too small size.
    const std::uint64_t bytes = std::uint64_t{frameCapacity} * format.bytesPerSample() * format.channelCount();
    if (bytes > maxBufferBytes) return std::nullopt;
    return PCMBuffer(format, frameCapacity);
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      bytes_(std::size_t{frameCapacity} * format.bytesPerSample() * format.channelCount()) {}

// For 16-bit stereo with capacity 1000, channel 1 starts at byte 2 when interleaved and at byte
// 2000 otherwise. The capacity is used, not the current length, so channels stay put when the
// length changes.
const std::byte* PCMBuffer::channelStart(std::uint32_t channel) const {
    const std::size_t bps = format_.bytesPerSample();
    if (format_.isInterleaved()) return bytes_.data() + std::size_t{channel} * bps;
    return bytes_.data() + std::size_t{channel} * frameCapacity_ * bps;
}

float* PCMBuffer::floatChannelData(std::uint32_t channel) {
    return const_cast<float*>(std::as_const(*this).floatChannelData(channel));
}

// In an interleaved buffer, neighbouring floats behind this pointer belong to different channels,
// so the caller must step by the channel count.
const float* PCMBuffer::floatChannelData(std::uint32_t channel) const {
    if (format_.commonFormat() != CommonFormat::pcmFloat32 || channel >= format_.channelCount()) return nullptr;
    return reinterpret_cast<const float*>(channelStart(channel));
}

std::span<std::byte> PCMBuffer::bufferBytes(std::uint32_t index) {
    if (index >= bufferCount()) return {};
    // The span covers the full capacity, including frames beyond the current length.
    const std::size_t size = bytes_.size() / bufferCount();
    return {bytes_.data() + size * index, size};
}

// Neither index is checked here; callers keep both in range. Integers are divided by the magnitude
// of their lowest value, so 16-bit -32768 becomes -1.0 and 32767 just under 1.0.
double PCMBuffer::sampleAsDouble(std::uint32_t channel, std::uint32_t frame) const {
    const std::byte* p = channelStart(channel) + std::size_t{frame} * format_.frameStride();
    switch (format_.commonFormat()) {
        case CommonFormat::pcmFloat32: { float v; std::memcpy(&v, p, 4); return v; }
        case CommonFormat::pcmFloat64: { double v; std::memcpy(&v, p, 8); return v; }
        case CommonFormat::pcmInt16: { std::int16_t v; std::memcpy(&v, p, 2); return v / 32768.0; }
        case CommonFormat::pcmInt32: { std::int32_t v; std::memcpy(&v, p, 4); return v / 2147483648.0; }
        case CommonFormat::otherFormat: return 0;
    }
    return 0;
}

void PCMBuffer::copyChannelAsFloat(std::uint32_t channel, float* destination) const {
    // The destination is left untouched in these cases.
    if (channel >= format_.channelCount() || frameLength_ == 0) return;
    if (format_.commonFormat() == CommonFormat::pcmFloat32 && !format_.isInterleaved()) {
        std::memcpy(destination, channelStart(channel), std::size_t{frameLength_} * sizeof(float));
        return;
    }
    for (std::uint32_t i = 0; i < frameLength_; ++i) destination[i] = static_cast<float>(sampleAsDouble(channel, i));
}

void PCMBuffer::mixToMonoFloat(float* destination) const {
    const std::uint32_t channels = format_.channelCount();
    if (frameLength_ == 0) return;
    if (channels == 1) {
        copyChannelAsFloat(0, destination);
        return;
    }
    // The mix is an average, so it cannot exceed the loudest channel: 0.5 and 0.25 give 0.375.
    const float scale = 1.0f / static_cast<float>(channels);
    // Adding one whole channel after another reads each contiguously and skips the per-sample
    // format switch.
    if (format_.commonFormat() == CommonFormat::pcmFloat32 && !format_.isInterleaved()) {
        const float* first = floatChannelData(0);
        for (std::uint32_t i = 0; i < frameLength_; ++i) destination[i] = first[i];
        for (std::uint32_t c = 1; c < channels; ++c) {
            const float* data = floatChannelData(c);
            for (std::uint32_t i = 0; i < frameLength_; ++i) destination[i] += data[i];
        }
        for (std::uint32_t i = 0; i < frameLength_; ++i) destination[i] *= scale;
        return;
    }
    for (std::uint32_t i = 0; i < frameLength_; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += static_cast<float>(sampleAsDouble(c, i));
        destination[i] = sum * scale;
    }
}

}  // namespace platform

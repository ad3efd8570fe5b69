/*
 * Packs interleaved samples into a described byte block and copies frame ranges out of such a
 * block into a PCMBuffer. Both readers derive the layout anew from the stream description, so a
 * buffer without a usable description holds nothing that can be copied.
 */
#include "platform/SampleBuffer.hpp"

#include <cstring>

namespace platform {

namespace {
template <typename T>
SampleBuffer makeInterleaved(double sampleRate, std::uint32_t channels, const std::vector<T>& interleaved, bool isFloat) {
    std::vector<std::byte> bytes(interleaved.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), interleaved.data(), bytes.size());
    // Division drops an incomplete last frame from the count: 7 samples in 2 channels make 3
    // frames, though all 7 stay in the bytes.
    const auto frames = channels == 0 ? 0u : static_cast<std::uint32_t>(interleaved.size() / channels);
    StreamDescription description{sampleRate, channels, static_cast<std::uint32_t>(sizeof(T) * 8), isFloat, false};
    return SampleBuffer(description, frames, std::move(bytes));
}
}  // namespace

SampleBuffer SampleBuffer::fromFloats(double sampleRate, std::uint32_t channels, const std::vector<float>& interleaved) {
    return makeInterleaved(sampleRate, channels, interleaved, true);
}

SampleBuffer SampleBuffer::fromInt16(double sampleRate, std::uint32_t channels, const std::vector<std::int16_t>& interleaved) {
    return makeInterleaved(sampleRate, channels, interleaved, false);
}

bool SampleBuffer::holdsAllSamples() const {
    if (!description_) return false;
    const auto format = AudioFormat::fromStreamDescription(*description_);
    if (!format) return false;
    const std::uint64_t buffers = format->isInterleaved() ? 1 : format->channelCount();
    // Computed in 64 bits. With a stride of 4 and two buffers, 480 frames need 480 * 4 * 2 = 3840
    // bytes; surplus bytes are accepted.
    return data_.size() >= std::uint64_t{sampleCount_} * format->frameStride() * buffers;
}

std::int32_t SampleBuffer::copyPCMData(std::uint32_t offset, std::uint32_t count, PCMBuffer& destination) const {
    if (!description_) return statusFormatMismatch;
    const auto format = AudioFormat::fromStreamDescription(*description_);
    if (!format || !(*format == destination.format()) || count > destination.frameCapacity()) return statusFormatMismatch;
    // Widened first, so a large offset plus count cannot wrap round and pass the check.
    if (std::uint64_t{offset} + count > sampleCount_) return statusDataTooShort;
    const std::size_t stride = format->frameStride();
    const std::uint32_t buffers = destination.bufferCount();
    // A non-interleaved source holds one block of sampleCount frames per channel.
    const std::size_t sourceBlock = std::size_t{sampleCount_} * stride;
    // The whole declared block must be present, even for a short range. This is the last check, so
    // a failing call writes nothing to the destination.
    if (data_.size() < sourceBlock * buffers) return statusDataTooShort;
    for (std::uint32_t b = 0; b < buffers; ++b) {
        auto target = destination.bufferBytes(b);
        // With 100 frames, stride 4, offset 10 and count 20, buffer 1 reads 80 bytes from byte 400
        // + 40 = 440. The destination's frameLength() is left unchanged.
        if (count > 0) std::memcpy(target.data(), data_.data() + b * sourceBlock + std::size_t{offset} * stride, std::size_t{count} * stride);
    }
    return 0;
}

}  // namespace platform

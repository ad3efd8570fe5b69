#pragma once
// The description of linear PCM audio as the rest of the system sees it: sample rate,
// channel count, sample type and layout.
//
// A plain value; make() refuses descriptions no buffer can hold (a rate that is not a finite
// positive number, no channels). Thread safe as any value.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class CommonFormat { otherFormat, pcmFloat32, pcmFloat64, pcmInt16, pcmInt32 };

// Bytes of one sample of one channel; 0 for otherFormat.
std::uint32_t bytesPerSample(CommonFormat format);

// The layout of a block of PCM bytes as a capture or file API describes it.
struct StreamDescription {
    double sampleRate = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    bool isNonInterleaved = false;
};

class AudioFormat {
public:
    static constexpr std::uint32_t maxChannelCount = 64;

    // nullopt when the rate is not finite and positive, the channel count is 0 or above
    // maxChannelCount, or the sample type is otherFormat.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);
    // 32-bit float, one buffer per channel: the form every conversion works in.
    static std::optional<AudioFormat> makeStandard(double sampleRate, std::uint32_t channelCount) {
        return make(CommonFormat::pcmFloat32, sampleRate, channelCount, false);
    }
    // nullopt for layouts other than 16/32-bit integer and 32/64-bit float.
    static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    CommonFormat commonFormat() const { return commonFormat_; }
    bool isInterleaved() const { return interleaved_; }
    std::uint32_t bytesPerSample() const { return platform::bytesPerSample(commonFormat_); }
    // Bytes between consecutive frames inside one buffer.
    std::uint32_t frameStride() const { return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample(); }

    StreamDescription streamDescription() const;
    // For messages, such as "<2 ch, 44100 Hz, Float32, deinterleaved>".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : sampleRate_(sampleRate), channelCount_(channelCount), commonFormat_(commonFormat), interleaved_(interleaved) {}

    double sampleRate_;
    std::uint32_t channelCount_;
    CommonFormat commonFormat_;
    bool interleaved_;
};

// Rates printed the way the logs show them: always with a fractional part ("48000.0").
std::string formatRate(double rate);

}  // namespace platform

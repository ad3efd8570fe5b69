/*
 * Validates, converts and prints descriptions of linear PCM audio. Building from a stream
 * description only works out the sample type and leaves the other checks to make(), so both routes
 * refuse the same rates and channel counts. The way back to a stream description, and the printed
 * text, are derived from the stored fields alone.
 */
#include "platform/AudioFormat.hpp"

#include <charconv>
#include <cmath>

namespace platform {

std::uint32_t bytesPerSample(CommonFormat format) {
    switch (format) {
        case CommonFormat::pcmFloat32: return 4;
        case CommonFormat::pcmFloat64: return 8;
        case CommonFormat::pcmInt16: return 2;
        case CommonFormat::pcmInt32: return 4;
        case CommonFormat::otherFormat: return 0;
    }
    return 0;
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    // NaN compares false with everything, so the sign test alone would let it through; isfinite
    // stops it along with infinity.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channelCount == 0 || channelCount > maxChannelCount) return std::nullopt;
    if (commonFormat == CommonFormat::otherFormat) return std::nullopt;
    // One channel has no layout to speak of: both forms are the same format.
    return AudioFormat(commonFormat, sampleRate, channelCount, channelCount == 1 ? false : interleaved);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
    // Stays otherFormat when no pair below matches, for example 24-bit integer, and make() then
    // returns nullopt.
    CommonFormat format = CommonFormat::otherFormat;
    if (d.isFloat && d.bitsPerChannel == 32) format = CommonFormat::pcmFloat32;
    else if (d.isFloat && d.bitsPerChannel == 64) format = CommonFormat::pcmFloat64;
    else if (!d.isFloat && d.bitsPerChannel == 16) format = CommonFormat::pcmInt16;
    else if (!d.isFloat && d.bitsPerChannel == 32) format = CommonFormat::pcmInt32;
    return make(format, d.sampleRate, d.channelsPerFrame, !d.isNonInterleaved);
}

// Bits come from the byte size: Int16 gives 2 * 8 = 16. Passing the result to
// fromStreamDescription() yields an equal format.
StreamDescription AudioFormat::streamDescription() const {
    const bool isFloat = commonFormat_ == CommonFormat::pcmFloat32 || commonFormat_ == CommonFormat::pcmFloat64;
    return {sampleRate_, channelCount_, bytesPerSample() * 8, isFloat, !interleaved_};
}

std::string formatRate(double rate) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, rate);
    std::string result(text, ec == std::errc() ? end : text);
    // to_chars writes the shortest text that reads back as the same value, so 48000 arrives as
    // "48000" and becomes "48000.0". Text that already has a point or an exponent is left alone.
    if (std::isfinite(rate) && result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

std::string AudioFormat::description() const {
    const char* type = "Other";
    switch (commonFormat_) {
        case CommonFormat::pcmFloat32: type = "Float32"; break;
        case CommonFormat::pcmFloat64: type = "Float64"; break;
        case CommonFormat::pcmInt16: type = "Int16"; break;
        case CommonFormat::pcmInt32: type = "Int32"; break;
        case CommonFormat::otherFormat: break;
    }
    std::string rate = formatRate(sampleRate_);
    // Drops only a zero fraction: "44100.0" prints as 44100, while 22050.5 keeps its digits.
    if (rate.ends_with(".0")) rate.resize(rate.size() - 2);
    return "<" + std::to_string(channelCount_) + " ch, " + rate + " Hz, " + type + ", " +
           (interleaved_ ? "interleaved" : "deinterleaved") + ">";
}

}  // namespace platform

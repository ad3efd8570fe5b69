#include "sonwright/shared/AudioConverterError.hpp"

#include "platform/AudioFormat.hpp"

namespace sonwright {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return {Kind::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error")};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return {Kind::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", status};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

AudioConverterError AudioConverterError::fileReadFailed(const std::string& description) {
    return {Kind::fileReadFailed, description};
}

AudioConverterError AudioConverterError::invalidSampleRate(double rate) {
    return {Kind::invalidSampleRate, "Invalid sample rate: " + platform::formatRate(rate)};
}

AudioConverterError AudioConverterError::inputTooLarge(std::uint64_t frames) {
    return {Kind::inputTooLarge, "Audio input too large for one conversion: " + std::to_string(frames) + " frames"};
}

}  // namespace sonwright

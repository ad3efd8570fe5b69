/*
 * Builds the converter's errors: each factory pairs a kind with a finished message and returns the
 * error by value, leaving the throw to the caller. The constructor is private, so outside code
 * goes through these factories. Rates, counts and file names survive only as text in the message;
 * the status of a failed sample copy is also kept as a number.
 */
#include "sonwright/shared/AudioConverterError.hpp"

#include "platform/AudioFormat.hpp"

namespace sonwright {

// An absent `underlying` yields "Audio conversion failed: Unknown error"; a present but empty one
// leaves nothing after the colon.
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

// The description becomes the whole message with no prefix, so the caller's text has to name the
// file and the reason itself.
AudioConverterError AudioConverterError::fileReadFailed(const std::string& description) {
    return {Kind::fileReadFailed, description};
}

AudioConverterError AudioConverterError::invalidSampleRate(double rate) {
    return {Kind::invalidSampleRate, "Invalid sample rate: " + platform::formatRate(rate)};
}

// Has the same kind as the overload above, so code that switches on the kind treats both alike and
// only the text names the file and the allowed range.
AudioConverterError AudioConverterError::invalidSampleRate(const std::string& file, double rate, double minimum,
                                                           double maximum) {
    return {Kind::invalidSampleRate, "Invalid sample rate " + platform::formatRate(rate) + " Hz in " + file +
                                         ": audio is read at " + platform::formatRate(minimum) + " to " +
                                         platform::formatRate(maximum) + " Hz"};
}

AudioConverterError AudioConverterError::outputTooLarge(const std::string& file, double rate,
                                                        std::uint64_t outputFrames) {
    return {Kind::outputTooLarge, "Refusing to convert " + file + " at " + platform::formatRate(rate) +
                                      " Hz: the result would hold " + std::to_string(outputFrames) +
                                      " samples, more than one conversion can hold"};
}

AudioConverterError AudioConverterError::nonFiniteSamples(const std::optional<std::string>& file, std::uint64_t index) {
    // Without a file and with index 7 the message starts "Audio input holds a sample that is not a
    // finite number (sample 7)".
    const std::string where = file ? "Audio file " + *file : std::string("Audio input");
    return {Kind::nonFiniteSamples, where + " holds a sample that is not a finite number (sample " +
                                        std::to_string(index) + "); refusing to convert it"};
}

AudioConverterError AudioConverterError::inputTooLarge(std::uint64_t frames) {
    return {Kind::inputTooLarge, "Audio input too large for one conversion: " + std::to_string(frames) + " frames"};
}

}  // namespace sonwright

#pragma once
// The audio converter's error: which step failed and its payload; what() is the description.

#include "sonwright/shared/KindedError.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonwright {

enum class AudioConverterErrorKind {
    conversionFailed,           // payload: the converter's error description, may be absent
    sampleBufferCopyFailed,     // payload: status
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
    fileReadFailed,             // payload: the file error's description (names file and reason)
    invalidSampleRate,          // payload: the rate (and the file it came from)
    inputTooLarge,              // payload: the frame count
    outputTooLarge,             // payload: the file, its rate and the output length
    nonFiniteSamples,           // payload: the file (or none for samples in memory)
};

class AudioConverterError : public KindedError<AudioConverterErrorKind> {
public:
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();
    static AudioConverterError fileReadFailed(const std::string& description);
    static AudioConverterError invalidSampleRate(double rate);
    // A file whose header declares a rate outside the range speech audio can have.
    static AudioConverterError invalidSampleRate(const std::string& file, double rate, double minimum, double maximum);
    static AudioConverterError inputTooLarge(std::uint64_t frames);
    // A file whose conversion would yield more samples than one conversion can hold.
    static AudioConverterError outputTooLarge(const std::string& file, double rate, std::uint64_t outputFrames);
    // A sample that is not a number or infinite; `file` absent for samples handed over in memory.
    static AudioConverterError nonFiniteSamples(const std::optional<std::string>& file, std::uint64_t index);

    // The status of sampleBufferCopyFailed, 0 otherwise.
    std::int32_t status() const { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::int32_t status = 0)
        : KindedError(kind, std::move(description)), status_(status) {}

    std::int32_t status_;
};

}  // namespace sonwright

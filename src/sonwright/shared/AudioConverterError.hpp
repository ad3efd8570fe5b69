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
    invalidSampleRate,          // payload: the rate
    inputTooLarge,              // payload: the frame count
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
    static AudioConverterError inputTooLarge(std::uint64_t frames);

    // The status of sampleBufferCopyFailed, 0 otherwise.
    std::int32_t status() const { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::int32_t status = 0)
        : KindedError(kind, std::move(description)), status_(status) {}

    std::int32_t status_;
};

}  // namespace sonwright

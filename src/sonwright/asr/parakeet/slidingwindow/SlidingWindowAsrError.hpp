#pragma once
// The error of the sliding-window recogniser and its session. Each case carries its payload;
// what() is the case's description. Immutable, safe to copy between threads.

#include <exception>
#include <optional>
#include <string>

#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

class SlidingWindowAsrError : public Error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    // "A stream already exists for source: " + the source's name.
    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // "Audio buffer processing failed: " + the error's description.
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    // "Audio conversion failed: " + the error's description.
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    // "Model processing failed: " + the error's description.
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    // "Invalid configuration: " + the message.
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    // "ASR models have not been loaded".
    static SlidingWindowAsrError modelsNotLoaded();
    // "Audio buffer overflow occurred".
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const noexcept { return kind_; }
    // The source of streamAlreadyExists.
    std::optional<AudioSource> source() const noexcept { return source_; }
    // The error carried by the three "failed" cases; null otherwise.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The message of invalidConfiguration, the underlying description of the "failed" cases.
    const std::string& message() const noexcept { return message_; }

private:
    SlidingWindowAsrError(Kind kind, std::string description, std::string message = {})
        : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
    static SlidingWindowAsrError failed(Kind kind, const char* prefix, std::exception_ptr underlying);

    Kind kind_;
    std::string message_;
    std::optional<AudioSource> source_;
    std::exception_ptr underlying_;
};

}  // namespace sonwright

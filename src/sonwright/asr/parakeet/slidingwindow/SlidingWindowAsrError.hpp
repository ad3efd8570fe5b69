#pragma once
// The error of the sliding-window recogniser and its session. Each case carries its payload;
// what() is the case's description. Immutable, safe to copy between threads.

#include <exception>
#include <optional>
#include <string>

#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class SlidingWindowAsrErrorKind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
};

class SlidingWindowAsrError : public KindedError<SlidingWindowAsrErrorKind> {
public:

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

    // The source of streamAlreadyExists.
    std::optional<AudioSource> source() const noexcept { return source_; }
    // The error carried by the three "failed" cases; null otherwise.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The message of invalidConfiguration, the underlying description of the "failed" cases.
    const std::string& message() const noexcept { return detail(); }

private:
    SlidingWindowAsrError(Kind kind, std::string description, std::string message = {})
        : KindedError(kind, std::move(description), std::move(message)) {}
    static SlidingWindowAsrError failed(Kind kind, const char* prefix, std::exception_ptr underlying);

    std::optional<AudioSource> source_;
    std::exception_ptr underlying_;
};

}  // namespace sonwright

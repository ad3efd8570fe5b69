/*
 * Builds each error case with its text and payload. The three cases that wrap another exception
 * share failed(), which keeps that exception's description as the message and the exception itself
 * for callers to rethrow; the other cases carry a source, a message or nothing more.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrError.hpp"

#include "sonwright/download/DownloadError.hpp"

namespace sonwright {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError error(Kind::streamAlreadyExists,
                                "A stream already exists for source: " + std::string(audioSourceName(source)));
    // Set after construction, because the constructor takes only the kind and the texts.
    error.source_ = source;
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::failed(Kind kind, const char* prefix, std::exception_ptr underlying) {
    // Described once and used twice: after the prefix in the full description, and alone as the
    // message. This must come before underlying is moved away below.
    std::string description = DownloadError::describe(underlying);
    SlidingWindowAsrError error(kind, prefix + description, description);
    error.underlying_ = std::move(underlying);
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    return failed(Kind::audioBufferProcessingFailed, "Audio buffer processing failed: ", std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    return failed(Kind::audioConversionFailed, "Audio conversion failed: ", std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    return failed(Kind::modelProcessingFailed, "Model processing failed: ", std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    // Must be joined before message is moved into the error on the next line.
    std::string description = "Invalid configuration: " + message;
    return {Kind::invalidConfiguration, std::move(description), std::move(message)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace sonwright

#pragma once
// The error of AudioSourceFactory: one case, processingFailed, with a message.

#include "sonwright/shared/Error.hpp"

#include <cstdint>
#include <string>

namespace sonwright {

class AudioSourceError : public Error {
public:
    enum class Kind { processingFailed };

    // Description: "Processing failed: " + message.
    static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }
    // "Failed to allocate " + kind in lower case + " buffer (" + frames + " frames)".
    static AudioSourceError failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames);

    Kind kind() const { return Kind::processingFailed; }
    const std::string& message() const { return message_; }

private:
    explicit AudioSourceError(std::string message) : Error("Processing failed: " + message), message_(std::move(message)) {}
    std::string message_;
};

}  // namespace sonwright

#pragma once
// The error of AudioSourceFactory: one case, processingFailed, with a message.

#include "sonwright/shared/KindedError.hpp"

#include <cstdint>
#include <string>

namespace sonwright {

enum class AudioSourceErrorKind { processingFailed };

class AudioSourceError : public KindedError<AudioSourceErrorKind> {
public:
    // Description: "Processing failed: " + message.
    static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }
    // "Failed to allocate " + kind in lower case + " buffer (" + frames + " frames)".
    static AudioSourceError failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames);

    const std::string& message() const { return detail(); }

private:
    explicit AudioSourceError(const std::string& message)
        : KindedError(Kind::processingFailed, "Processing failed: " + message, message) {}
};

}  // namespace sonwright

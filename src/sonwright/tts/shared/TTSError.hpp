#pragma once
// The error the speech-synthesis families share.
//
// Each case carries one text; what() is the case's description ("Processing failed: " and the
// text, …). Immutable, safe to copy between threads.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class TTSErrorKind {
    downloadFailed,
    corruptedModel,
    modelNotFound,
    processingFailed,
};

class TTSError : public KindedError<TTSErrorKind> {
public:

    // "Download failed: " + message.
    static TTSError downloadFailed(std::string message);
    // "Model " + model + " is corrupted".
    static TTSError corruptedModel(std::string model);
    // "Model " + model + " not found".
    static TTSError modelNotFound(std::string model);
    // "Processing failed: " + message.
    static TTSError processingFailed(std::string message);

    // The text the case carries.
    const std::string& message() const noexcept { return detail(); }

private:
    TTSError(Kind kind, std::string message, std::string description)
        : KindedError(kind, std::move(description), std::move(message)) {}
};

}  // namespace sonwright

#pragma once
// The error the speech-synthesis families share.
//
// Each case carries one text; what() is the case's description ("Processing failed: " and the
// text, …). Immutable, safe to copy between threads.

#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class TTSError : public Error {
public:
    enum class Kind {
        downloadFailed,
        corruptedModel,
        modelNotFound,
        processingFailed,
    };

    // "Download failed: " + message.
    static TTSError downloadFailed(std::string message);
    // "Model " + model + " is corrupted".
    static TTSError corruptedModel(std::string model);
    // "Model " + model + " not found".
    static TTSError modelNotFound(std::string model);
    // "Processing failed: " + message.
    static TTSError processingFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The text the case carries.
    const std::string& message() const noexcept { return message_; }

private:
    TTSError(Kind kind, std::string message, std::string description)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace sonwright

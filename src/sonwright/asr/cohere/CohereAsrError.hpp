#pragma once
// The one error type of the Cohere recogniser. what() is the case's description, "Model not
// found: " (and so on) followed by the message. Immutable; safe to copy between threads.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class CohereAsrErrorKind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

class CohereAsrError : public KindedError<CohereAsrErrorKind> {
public:
    static CohereAsrError modelNotFound(std::string message);
    static CohereAsrError encodingFailed(std::string message);
    static CohereAsrError decodingFailed(std::string message);
    static CohereAsrError invalidInput(std::string message);
    // For callers; the recogniser itself never raises it.
    static CohereAsrError generationFailed(std::string message);

    const std::string& message() const noexcept { return detail(); }

private:
    CohereAsrError(Kind kind, std::string prefix, std::string message)
        : KindedError(kind, prefix + message, message) {}
};

}  // namespace sonwright

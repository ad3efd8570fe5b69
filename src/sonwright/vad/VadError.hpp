#pragma once
// The error of the voice activity detector (VadManager). An immutable value; what() gives the
// user-readable description.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class VadErrorKind {
    modelProcessingFailed,  // a model call failed or gave unusable outputs; carries a message
    notInitialized,         // no model is loaded
    modelLoadingFailed,     // the loaded models lack the detector's model
};

class VadError : public KindedError<VadErrorKind> {
public:
    // "Model processing failed: " followed by `message`.
    static VadError modelProcessingFailed(std::string message);
    // "VAD system not initialized".
    static VadError notInitialized();
    // "Failed to load VAD model".
    static VadError modelLoadingFailed();

    // The message of modelProcessingFailed; empty for the other kinds.
    const std::string& message() const noexcept { return detail(); }
    // The same text as what().
    const std::string& errorDescription() const noexcept { return description(); }

private:
    VadError(Kind kind, std::string description, std::string message = {})
        : KindedError(kind, std::move(description), std::move(message)) {}
};

}  // namespace sonwright

#pragma once
// The one error type of the speech recognisers.
//
// Thrown by the batch recogniser, the streaming recognisers and the other recognition
// families. Each case carries its payload; what() is the case's description. Immutable,
// safe to copy between threads.

#include <filesystem>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class ASRErrorKind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
};

class ASRError : public KindedError<ASRErrorKind> {
public:
    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    // `underlyingDescription` is the description of the error that caused the failure.
    static ASRError streamingConversionFailed(std::string underlyingDescription);
    static ASRError fileAccessFailed(std::filesystem::path location, std::string underlyingDescription);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    // The message of the cases that carry one; for the two cases carrying an underlying
    // error, that error's description; empty otherwise.
    const std::string& message() const noexcept { return detail(); }
    // The file location of fileAccessFailed; empty otherwise.
    using KindedError::location;

private:
    ASRError(Kind kind, std::string message, std::filesystem::path location, std::string description)
        : KindedError(kind, std::move(description), std::move(message), std::move(location)) {}
};

}  // namespace sonwright

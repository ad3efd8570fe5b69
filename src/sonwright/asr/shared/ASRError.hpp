#pragma once
// The one error type of the speech recognisers.
//
// Thrown by the batch recogniser, the streaming recognisers and the other recognition
// families. Each case carries its payload; what() is the case's description. Immutable,
// safe to copy between threads.

#include <filesystem>
#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class ASRError : public Error {
public:
    enum class Kind {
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

    Kind kind() const noexcept { return kind_; }
    // The message of the cases that carry one; for the two cases carrying an underlying
    // error, that error's description; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    // The file location of fileAccessFailed; empty otherwise.
    const std::filesystem::path& location() const noexcept { return location_; }

private:
    ASRError(Kind kind, std::string message, std::filesystem::path location, std::string description)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)), location_(std::move(location)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path location_;
};

}  // namespace sonwright

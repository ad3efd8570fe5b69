#pragma once
// The error of the offline diarization pipeline. Whatever raised it changed nothing the
// caller holds. An immutable value; any thread.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class OfflineDiarizationErrorKind {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected,
};

class OfflineDiarizationError : public KindedError<OfflineDiarizationErrorKind> {
public:
    // "Model not loaded: " + message.
    static OfflineDiarizationError modelNotLoaded(std::string message);
    // "Invalid configuration: " + message.
    static OfflineDiarizationError invalidConfiguration(std::string message);
    // "Invalid batch size: " + message.
    static OfflineDiarizationError invalidBatchSize(std::string message);
    // "Processing failed: " + message.
    static OfflineDiarizationError processingFailed(std::string message);
    // "Failed to export data: " + message.
    static OfflineDiarizationError exportFailed(std::string message);
    // "No speech detected in audio".
    static OfflineDiarizationError noSpeechDetected();

    // The message the case carries; empty for noSpeechDetected.
    const std::string& message() const noexcept { return detail(); }

private:
    OfflineDiarizationError(Kind kind, const std::string& message);
    static std::string describe(Kind kind, const std::string& message);
};

}  // namespace sonwright

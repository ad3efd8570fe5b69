/*
 * Builds the offline pipeline's errors. A named factory picks the kind, and the private
 * constructor hands the base class the kind, the full sentence made by describe() and the bare
 * message, so a handler can branch on the kind or read message() without parsing text.
 */
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"

#include <utility>

namespace sonwright {

OfflineDiarizationError::OfflineDiarizationError(Kind kind, const std::string& message)
    : KindedError(kind, describe(kind, message), message) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string message) {
    // The braces call the private two-argument constructor implicitly; marking that constructor
    // explicit would break these returns.
    return {Kind::modelNotLoaded, message};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, message};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string message) {
    return {Kind::invalidBatchSize, message};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string message) {
    return {Kind::processingFailed, message};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string message) {
    return {Kind::exportFailed, message};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

// Static because it runs while the base class is still being constructed, before any member could
// be used.
std::string OfflineDiarizationError::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::modelNotLoaded: return "Model not loaded: " + message;
        case Kind::invalidConfiguration: return "Invalid configuration: " + message;
        case Kind::invalidBatchSize: return "Invalid batch size: " + message;
        case Kind::processingFailed: return "Processing failed: " + message;
        case Kind::exportFailed: return "Failed to export data: " + message;
        case Kind::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached when kind holds a value outside the enumerators, so the function still returns a
    // string.
    return "Processing failed: " + message;
}

}  // namespace sonwright

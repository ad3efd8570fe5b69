/*
 * Builds the diarization errors and their user-readable texts. The constructor passes the base
 * class both the finished description and the raw message, so callers can read the message without
 * its prefix.
 */
#include "sonwright/shared/DiarizerError.hpp"

namespace sonwright {

DiarizerError::DiarizerError(Kind kind, const std::string& message)
    : KindedError(kind, describe(kind, message), message) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
    return DiarizerError(Kind::processingFailed, std::move(message));
}

// Only processingFailed uses the message; the other kinds have fixed texts.
std::string DiarizerError::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::processingFailed: return "Processing failed: " + message;
        case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed: return "Failed to download required models.";
        case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only by a value that matches no case; without it the function could end without
    // returning a string.
    return "Processing failed: " + message;
}

}  // namespace sonwright

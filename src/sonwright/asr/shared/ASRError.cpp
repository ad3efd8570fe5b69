/*
 * Builds each recogniser error from a kind, an optional raw detail and a finished description. The
 * detail and the description are kept apart, so a caller can read the bare cause without the
 * prefix. Factories that take a payload compose the description first, because the constructor
 * call then moves the payload away.
 */
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

ASRError ASRError::processingFailed(std::string message) {
    // Composed in its own statement: inside the call below, the order of reading and moving
    // message would be unspecified.
    std::string description = "ASR processing failed: " + message;
    return ASRError(Kind::processingFailed, std::move(message), {}, std::move(description));
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // No prefix here, so the detail and the description hold the same text and a copy is needed.
    std::string description = message;
    return ASRError(Kind::unsupportedPlatform, std::move(message), {}, std::move(description));
}

ASRError ASRError::streamingConversionFailed(std::string underlyingDescription) {
    std::string description = "Streaming audio conversion failed: " + underlyingDescription;
    return ASRError(Kind::streamingConversionFailed, std::move(underlyingDescription), {}, std::move(description));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path location, std::string underlyingDescription) {
    std::string description = "Failed to access audio file at " + location.string() + ": " + underlyingDescription;
    return ASRError(Kind::fileAccessFailed, std::move(underlyingDescription), std::move(location), std::move(description));
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    std::string description = "Encoder ANE program failed to instantiate: " + message;
    return ASRError(Kind::encoderInstantiationFailed, std::move(message), {}, std::move(description));
}

ASRError ASRError::notInitialized() {
    // With no payload, the detail and location stay empty and message() returns an empty string.
    return ASRError(Kind::notInitialized, {}, {}, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, {}, {}, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, {}, {}, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, {}, {}, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace sonwright

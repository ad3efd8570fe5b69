/*
 * Defines the failure kinds of diarization and an exception type that carries one of them. Errors
 * are made through the static factories, which call a private constructor; that constructor
 * derives the description from the kind.
 */
#pragma once
// The error type of the diarization family.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

// A new kind also needs a case in DiarizerError::describe, or its description falls back to
// "Processing failed: ".
enum class DiarizerErrorKind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
};

class DiarizerError : public KindedError<DiarizerErrorKind> {
public:
    // The one factory that takes a text, which ends up in both the description and message().
    static DiarizerError processingFailed(std::string message);
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

    // The message of processingFailed; empty for the other kinds.
    const std::string& message() const noexcept { return detail(); }

private:
    // The default empty message serves the kinds that have no text of their own.
    explicit DiarizerError(Kind kind, const std::string& message = {});
    static std::string describe(Kind kind, const std::string& message);
};

}  // namespace sonwright

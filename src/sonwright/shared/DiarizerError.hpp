#pragma once
// The error type of the diarization family.

#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class DiarizerError : public Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message);
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

    Kind kind() const noexcept { return kind_; }
    // The message of processingFailed; empty for the other kinds.
    const std::string& message() const noexcept { return message_; }

private:
    explicit DiarizerError(Kind kind, std::string message = {});
    static std::string describe(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace sonwright

#pragma once
// The error of the PocketTTS family: its manager, model store, synthesizer and sessions,
// downloads and voice cloning report their own failures with it. Errors of the file system,
// the model runtime and the constants loader pass through unwrapped. An immutable value;
// what() gives the user-readable description.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class PocketTTSErrorKind {
    downloadFailed,    // a download did not produce its file
    corruptedModel,    // declared for callers; nothing in the family raises it
    modelNotFound,     // a model, bundle, key set, constants or folder is absent or not loaded yet
    processingFailed,  // preparing or running synthesis or cloning went wrong
};

class PocketTTSError : public KindedError<PocketTTSErrorKind> {
public:
    // "Download failed: " followed by `message`.
    static PocketTTSError downloadFailed(std::string message);
    // "Model " followed by `message` and " is corrupted".
    static PocketTTSError corruptedModel(std::string message);
    // "Model " followed by `message` and " not found".
    static PocketTTSError modelNotFound(std::string message);
    // "Processing failed: " followed by `message`.
    static PocketTTSError processingFailed(std::string message);

    // The detail message the case carries.
    const std::string& message() const noexcept { return detail(); }
    // The same text as what().
    const std::string& errorDescription() const noexcept { return description(); }

private:
    PocketTTSError(Kind kind, std::string description, std::string message)
        : KindedError(kind, std::move(description), std::move(message)) {}
};

}  // namespace sonwright

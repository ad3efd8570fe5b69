/*
 * Composes the text shown by what(): the constructor gives the base the kind, the prefixed text
 * from describe() and the bare message, so message() still returns the payload without a prefix.
 */
#include "sonwright/diarizer/sortformer/SortformerError.hpp"

namespace sonwright {

SortformerError::SortformerError(Kind kind, std::string message)
    : KindedError(kind, describe(kind, message), message) {}

// Static because the constructor calls it while the base's arguments are still being built, before
// the object exists.
std::string SortformerError::describe(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message;
        case Kind::preprocessorFailed: return "Preprocessor failed: " + message;
        case Kind::inferenceFailed: return "Inference failed: " + message;
        case Kind::invalidState: return "Invalid state: " + message;
        case Kind::configurationError: return "Configuration error: " + message;
        case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message;
        case Kind::insufficientPredsLength: return "Insufficient preds length: " + message;
        // The last two kinds have fixed texts and ignore `message`.
        case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only by a value outside the enumeration, since every enumerator returns above.
    return "Invalid state: " + message;
}

}  // namespace sonwright

/*
 * Builds the PocketTTS error values: each factory sets the caller's detail in a fixed sentence and
 * passes on both, copying the detail because a move could empty it before the sentence is put
 * together.
 */
#include "sonwright/tts/pockettts/PocketTTSError.hpp"

namespace sonwright {

PocketTTSError PocketTTSError::downloadFailed(std::string message) {
    return PocketTTSError(Kind::downloadFailed, "Download failed: " + message, message);
}

PocketTTSError PocketTTSError::corruptedModel(std::string message) {
    return PocketTTSError(Kind::corruptedModel, "Model " + message + " is corrupted", message);
}

PocketTTSError PocketTTSError::modelNotFound(std::string message) {
    return PocketTTSError(Kind::modelNotFound, "Model " + message + " not found", message);
}

PocketTTSError PocketTTSError::processingFailed(std::string message) {
    return PocketTTSError(Kind::processingFailed, "Processing failed: " + message, message);
}

}  // namespace sonwright

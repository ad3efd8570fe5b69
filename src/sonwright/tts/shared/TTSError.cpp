/*
 * Builds the error for each kind from one text, which is kept twice: alone as the detail and
 * inside a full sentence as the description.
 */
#include "sonwright/tts/shared/TTSError.hpp"

namespace sonwright {

TTSError TTSError::downloadFailed(std::string message) {
    // The description is built before the return statement because the text is moved there and
    // could no longer be relied on afterwards.
    std::string description = "Download failed: " + message;
    return TTSError(Kind::downloadFailed, std::move(message), std::move(description));
}

TTSError TTSError::corruptedModel(std::string model) {
    std::string description = "Model " + model + " is corrupted";
    return TTSError(Kind::corruptedModel, std::move(model), std::move(description));
}

TTSError TTSError::modelNotFound(std::string model) {
    std::string description = "Model " + model + " not found";
    return TTSError(Kind::modelNotFound, std::move(model), std::move(description));
}

TTSError TTSError::processingFailed(std::string message) {
    std::string description = "Processing failed: " + message;
    return TTSError(Kind::processingFailed, std::move(message), std::move(description));
}

}  // namespace sonwright

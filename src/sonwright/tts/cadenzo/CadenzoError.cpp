/*
 * Builds the Cadenzo errors, one factory per kind. Each factory composes the readable description
 * and, where there is one, passes the bare message or file name along separately, so callers can
 * read it without parsing the text. Two kinds carry extra fields, which are filled in after
 * construction.
 */
#include "sonwright/tts/cadenzo/CadenzoError.hpp"

namespace sonwright {

CadenzoError CadenzoError::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "Cadenzo model download failed: " + message, message};
}

CadenzoError CadenzoError::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "Cadenzo model file not found: " + name, name};
}

CadenzoError CadenzoError::corruptedModel(std::string name, std::string underlying) {
    // The description must be composed before the next statement moves underlying away; in the
    // other order the text would lose the cause.
    CadenzoError error(Kind::corruptedModel, "Cadenzo model " + name + " failed to load: " + underlying, name);
    error.underlying_ = std::move(underlying);
    return error;
}

CadenzoError CadenzoError::phonemizationFailed(std::string message) {
    return {Kind::phonemizationFailed, "Cadenzo phonemization failed: " + message, message};
}

CadenzoError CadenzoError::inputProcessingFailed(std::string message) {
    return {Kind::inputProcessingFailed, "Cadenzo input processing failed: " + message, message};
}

CadenzoError CadenzoError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    // No subject is passed, so it stays empty; the two numbers travel in their own fields. With
    // 2100 and 2048 the text reads "Predicted duration 2100 frames exceeds the largest bucket
    // (2048)".
    CadenzoError error(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                                   " frames exceeds the largest bucket (" + std::to_string(maxFrames) +
                                                   "); shorten the input chunk.");
    error.frames_ = frames;
    error.maxFrames_ = maxFrames;
    return error;
}

CadenzoError CadenzoError::predictionFailed(std::string message) {
    return {Kind::predictionFailed, "Cadenzo CoreML prediction failed: " + message, message};
}

CadenzoError CadenzoError::notInitialized() {
    return {Kind::notInitialized, "Cadenzo backend is not initialized; call initialize() first."};
}

}  // namespace sonwright

/*
 * Builds the errors of the family. Each factory joins a fixed prefix with its arguments into the
 * full description and, where it takes a text, passes the bare message, name or stage separately
 * as the subject, so callers can read it without parsing the sentence. The constructor accepts
 * only kind, description and subject, so further payloads are set on a local object before it is
 * returned.
 */
#include "sonwright/tts/quortts/QuorTtsError.hpp"

namespace sonwright {

QuorTtsError QuorTtsError::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "QuorTTS model download failed: " + message, message};
}

QuorTtsError QuorTtsError::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "QuorTTS model file not found: " + name, name};
}

QuorTtsError QuorTtsError::corruptedModel(std::string name, std::string underlying) {
    QuorTtsError error(Kind::corruptedModel, "QuorTTS model " + name + " failed to load: " + underlying, name);
    // Moved only now, because the description above still had to read the text.
    error.underlying_ = std::move(underlying);
    return error;
}

QuorTtsError QuorTtsError::tokenizerFailed(std::string message) {
    return {Kind::tokenizerFailed, "QuorTTS tokenizer failure: " + message, message};
}

QuorTtsError QuorTtsError::invalidPromptAudio(std::string message) {
    return {Kind::invalidPromptAudio, "QuorTTS prompt audio invalid: " + message, message};
}

QuorTtsError QuorTtsError::inputTooLong(std::string message) {
    return {Kind::inputTooLong, "QuorTTS input exceeds the fixed CoreML shape bucket: " + message, message};
}

// Does not compare the counts itself: the caller decides that they are degenerate. With 40 and 50
// the text reads "features length 40 < token count 50".
QuorTtsError QuorTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    QuorTtsError error(Kind::degenerateDuration,
                       "QuorTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) +
                           " < token count " + std::to_string(tokensCount) +
                           " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt "
                           "too short or too many tokens)");
    error.featuresLength_ = featuresLength;
    error.tokensCount_ = tokensCount;
    return error;
}

QuorTtsError QuorTtsError::inferenceFailed(std::string stage, std::string underlying) {
    QuorTtsError error(Kind::inferenceFailed, "QuorTTS inference failed at " + stage + ": " + underlying, stage);
    error.underlying_ = std::move(underlying);
    return error;
}

QuorTtsError QuorTtsError::notInitialized() {
    // No subject is given, so the constructor's default, an empty string, applies.
    return {Kind::notInitialized, "QuorTTS is not initialized. Call initialize() first."};
}

}  // namespace sonwright

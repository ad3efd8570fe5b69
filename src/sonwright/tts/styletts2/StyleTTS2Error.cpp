/*
 * Builds the errors of the StyleTTS2 family through one named factory per kind. Each factory
 * writes the full description at once and also stores its parts, so callers can read a name, stage
 * or count without parsing the message. Kinds with a single text payload go straight through the
 * private constructor; the others create the error first and fill in further fields before
 * returning it.
 */
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

#include <algorithm>

#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonwright {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name, name};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error error(Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")",
                         name);
    // Moved after the description has been built, because the description reads the same string.
    error.underlying_ = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + message, message};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string message) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + message, message};
}

// The limit comes from the caller and is not compared with the token count or the bucket table
// here.
StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    StyleTTS2Error error(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                                " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) +
                                                ".");
    error.tokenCount_ = tokenCount;
    error.maxLength_ = maxLength;
    return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    // The largest bucket is read from the table, so the message follows a change there. For 300
    // tokens it ends in "(max bucket = 256)."; maxLength() stays 0 for this kind.
    int largest = 0;
    for (const int size : StyleTTS2Constants::bucketTokenSizes) largest = std::max(largest, size);
    StyleTTS2Error error(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                      " tokens (max bucket = " + std::to_string(largest) + ").");
    error.tokenCount_ = tokenCount;
    return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string message) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + message, message};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error error(Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying, stage);
    error.underlying_ = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error error(Kind::invalidTensorShape,
                         "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage);
    // The expected shape shares the field that holds the underlying error in other kinds, so check
    // the kind before reading underlying().
    error.underlying_ = std::move(expected);
    error.got_ = std::move(got);
    return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // No payload is passed, so the subject takes its empty default.
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace sonwright

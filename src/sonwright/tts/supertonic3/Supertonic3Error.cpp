/*
 * Builds the Supertonic-3 errors, one factory per kind. Each factory composes a readable sentence
 * and, where there is a payload, also stores the raw pieces, so callers can inspect them without
 * parsing text. The private constructor takes a single subject; factories with more to keep
 * construct the error first and then fill the remaining fields before returning it.
 */
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

#include "sonwright/tts/supertonic3/Supertonic3Constants.hpp"

namespace sonwright {

namespace {

// Dims can come from a style file: past the first 16 a message says only how many follow.
std::string bracketed(const std::vector<std::int64_t>& values) {
    constexpr std::size_t shown = 16;
    std::string text = "[";
    for (std::size_t i = 0; i < values.size() && i < shown; ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    // Twenty values print as the first sixteen followed by ", … 4 more".
    if (values.size() > shown) text += ", … " + std::to_string(values.size() - shown) + " more";
    return text + "]";
}

}  // namespace

Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + name, name};
}

Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    Supertonic3Error error(Kind::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")",
                           name);
    // Moved only now, because the description above still had to read it. The same order matters
    // in the other factories that move an argument.
    error.underlying_ = std::move(underlying);
    return error;
}

Supertonic3Error Supertonic3Error::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + message, message};
}

// Builds the list from the constants table, so the message follows any change to the accepted
// codes, "na" included.
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string language) {
    std::string available;
    for (const auto code : Supertonic3Constants::availableLanguages) {
        // The separator is chosen by whether anything has been added yet, which gives "en, ko, ja"
        // with no leading comma.
        available += (available.empty() ? "" : ", ") + std::string(code);
    }
    return {Kind::unsupportedLanguage,
            "Supertonic3 unsupported language '" + language + "'. Available: " + available, language};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    Supertonic3Error error(Kind::voiceStyleLoadFailed,
                           "Supertonic3 voice style load failed at " + path + ": " + underlying, path);
    error.underlying_ = std::move(underlying);
    return error;
}

// The message may shorten a long shape, but the stored vectors keep every dimension.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    Supertonic3Error error(Kind::voiceStyleShapeMismatch,
                           "Supertonic3 voice style " + component + " shape mismatch: expected " + bracketed(expected) +
                               ", got " + bracketed(got),
                           component);
    error.expectedShape_ = std::move(expected);
    error.gotShape_ = std::move(got);
    return error;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string message) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + message, message};
}

Supertonic3Error Supertonic3Error::configLoadFailed(std::string message) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + message, message};
}

// Passes no subject: the two numbers appear only in the message.
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                   " chars; max chunk length is " + std::to_string(maxLength) + "."};
}

// The stage becomes the subject and the cause the second payload, so callers can tell which stage
// failed without reading the sentence.
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    Supertonic3Error error(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying, stage);
    error.underlying_ = std::move(underlying);
    return error;
}

Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    Supertonic3Error error(Kind::invalidTensorShape,
                           "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage);
    // The expected shape shares the field that holds the underlying cause in other kinds, so check
    // the kind before interpreting underlying(). Both shapes are text here, and the two shape
    // vectors stay empty.
    error.underlying_ = std::move(expected);
    error.got_ = std::move(got);
    return error;
}

Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

}  // namespace sonwright

/*
 * Builds each Kokoro error from the details of one failure: the factory composes the full message,
 * hands it with the kind, text and location to the private constructor, and then fills in the
 * extra fields that only some kinds use. Fields a factory leaves alone keep their defaults, so a
 * catcher must check the kind before relying on an accessor. Factories that move an argument into
 * a field do so after the message has been built from it.
 */
#include "sonwright/tts/kokoro/RozuriZivError.hpp"

#include "sonwright/download/DownloadError.hpp"

namespace sonwright {

RozuriZivError RozuriZivError::modelNotLoaded(std::string name) {
    return {Kind::modelNotLoaded, "RozuriZiv model '" + name + "' not loaded. Call initialize() first.", name};
}

RozuriZivError RozuriZivError::downloadFailed(std::string reason) {
    return {Kind::downloadFailed, "RozuriZiv download failed: " + reason, reason};
}

RozuriZivError RozuriZivError::vocabMissing(std::filesystem::path location) {
    // The empty braces fill the text parameter so that location lands in the fourth one; text() is
    // therefore empty for this kind.
    return {Kind::vocabMissing, "RozuriZiv vocab.json not found at " + location.string() + ".", {}, location};
}

RozuriZivError RozuriZivError::vocabParseFailed(std::filesystem::path location, std::string reason) {
    return {Kind::vocabParseFailed, "RozuriZiv vocab.json at " + location.string() + " is malformed: " + reason, reason,
            location};
}

RozuriZivError RozuriZivError::voicePackMissing(std::filesystem::path location) {
    return {Kind::voicePackMissing, "RozuriZiv voice pack not found at " + location.string() + ".", {}, location};
}

RozuriZivError RozuriZivError::voiceNotFound(std::string voice, RozuriZivVariant variant,
                                             std::vector<std::string> available) {
    std::string names;
    // The separator depends on what is already collected: a and b give "a" and then "a, b", and an
    // empty list leaves nothing after "Available: ".
    for (const auto& name : available) names += (names.empty() ? "" : ", ") + name;
    RozuriZivError error(Kind::voiceNotFound,
                         "RozuriZiv voice '" + voice + "' is not available for the " +
                             std::string(rawValue(variant)) + " variant. Available: " + names,
                         voice);
    error.variant_ = variant;
    // Moved only now, since the loop above still had to read the names.
    error.available_ = std::move(available);
    return error;
}

RozuriZivError RozuriZivError::invalidVoicePack(std::string reason) {
    return {Kind::invalidVoicePack, "RozuriZiv voice pack is invalid: " + reason, reason};
}

RozuriZivError RozuriZivError::phonemeSequenceTooLong(std::int64_t count) {
    RozuriZivError error(Kind::phonemeSequenceTooLong,
                         "RozuriZiv phoneme sequence has " + std::to_string(count) + " characters (max " +
                             std::to_string(RozuriZivConstants::maxPhonemeLength) + ").");
    // first_ backs both count() and have(), so its meaning depends on the kind.
    error.first_ = count;
    return error;
}

RozuriZivError RozuriZivError::inputProcessingFailed(std::string reason) {
    return {Kind::inputProcessingFailed, "RozuriZiv input processing failed: " + reason, reason};
}

RozuriZivError RozuriZivError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    RozuriZivError error(Kind::acousticFramesExceedCap, "RozuriZiv PostAlbert produced T_a=" + std::to_string(have) +
                                                            " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                            ". Chunk the input.");
    // The cap comes from the caller, so neither the field nor the message is tied to
    // maxAcousticFrames.
    error.first_ = have;
    error.second_ = cap;
    return error;
}

RozuriZivError RozuriZivError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    RozuriZivError error(Kind::predictionFailed,
                         "RozuriZiv stage '" + stage + "' failed: " + DownloadError::describe(underlying), stage);
    // The description had to be taken from the pointer before this move gives it away. Keeping the
    // pointer lets a catcher rethrow the stage's own exception with its type intact.
    error.underlying_ = std::move(underlying);
    return error;
}

RozuriZivError RozuriZivError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    RozuriZivError error(Kind::unexpectedOutputShape, "RozuriZiv stage '" + stage +
                                                          "' returned unexpected shape (expected " + expected +
                                                          ", got " + got + ").",
                         stage);
    error.expected_ = std::move(expected);
    error.got_ = std::move(got);
    return error;
}

RozuriZivError RozuriZivError::nonFiniteModelOutput(std::string stage, std::string output) {
    RozuriZivError error(Kind::nonFiniteModelOutput,
                         "RozuriZiv stage '" + stage + "' returned non-finite values in '" + output +
                             "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas, "
                             "see Sonwright issue #738).",
                         stage);
    // The output's name shares the expected_ field, which output() and expected() both return;
    // got_ stays empty for this kind.
    error.expected_ = std::move(output);
    return error;
}

RozuriZivError RozuriZivError::audioConversionFailed(std::string reason) {
    return {Kind::audioConversionFailed, "RozuriZiv audio conversion failed: " + reason, reason};
}

}  // namespace sonwright

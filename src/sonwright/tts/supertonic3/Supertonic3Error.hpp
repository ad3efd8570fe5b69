#pragma once
// The error of the Supertonic-3 family: its manager, model store, downloader, synthesizer,
// text processor and voice-style loader report their own failures with it. An immutable
// value; what() gives the user-readable description.

#include <cstdint>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class Supertonic3ErrorKind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,  // declared for callers: a bad "tts.json" is logged and replaced by defaults
    textTooLong,       // declared for callers: long chunks are split instead
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
};

class Supertonic3Error : public KindedError<Supertonic3ErrorKind> {
public:
    static Supertonic3Error modelFileNotFound(std::string name);
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    static Supertonic3Error downloadFailed(std::string message);
    // Lists every available code after the refused one.
    static Supertonic3Error unsupportedLanguage(std::string language);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string message);
    static Supertonic3Error configLoadFailed(std::string message);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // The first payload: the file name, message, language, path, component or stage.
    const std::string& subject() const noexcept { return detail(); }
    // The second text payload: the underlying error, or the expected shape.
    const std::string& underlying() const noexcept { return underlying_; }
    // invalidTensorShape: what was found.
    const std::string& got() const noexcept { return got_; }
    // voiceStyleShapeMismatch: the two shapes.
    const std::vector<std::int64_t>& expectedShape() const noexcept { return expectedShape_; }
    const std::vector<std::int64_t>& gotShape() const noexcept { return gotShape_; }
    const std::string& errorDescription() const noexcept { return description(); }

private:
    Supertonic3Error(Kind kind, std::string description, std::string subject = {})
        : KindedError(kind, std::move(description), std::move(subject)) {}

    std::string underlying_;
    std::string got_;
    std::vector<std::int64_t> expectedShape_;
    std::vector<std::int64_t> gotShape_;
};

}  // namespace sonwright

#pragma once
// The error of the StyleTTS2 family. An immutable value; what() gives the user-readable
// description.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class StyleTTS2ErrorKind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
};

class StyleTTS2Error : public KindedError<StyleTTS2ErrorKind> {
public:
    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string message);
    static StyleTTS2Error unsupportedReferenceAudio(std::string message);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string message);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    // The first payload: the file name, message or stage.
    const std::string& subject() const noexcept { return detail(); }
    // The underlying error, or the expected shape.
    const std::string& underlying() const noexcept { return underlying_; }
    // invalidTensorShape: what was found.
    const std::string& got() const noexcept { return got_; }
    // textTooLong, noBucketAvailable: the token count; textTooLong: the largest bucket.
    std::int64_t tokenCount() const noexcept { return tokenCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

private:
    StyleTTS2Error(Kind kind, std::string description, std::string subject = {})
        : KindedError(kind, std::move(description), std::move(subject)) {}

    std::string underlying_;
    std::string got_;
    std::int64_t tokenCount_ = 0;
    std::int64_t maxLength_ = 0;
};

}  // namespace sonwright

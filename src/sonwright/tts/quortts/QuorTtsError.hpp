#pragma once
// The error of the QuorTts family: its model store, downloader, tokenizer, synthesizer and
// English front end report their failures with it. An immutable value; what() gives the
// user-readable description.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class QuorTtsErrorKind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    tokenizerFailed,
    invalidPromptAudio,
    inputTooLong,
    degenerateDuration,
    inferenceFailed,
    notInitialized,
};

class QuorTtsError : public KindedError<QuorTtsErrorKind> {
public:
    static QuorTtsError downloadFailed(std::string message);
    static QuorTtsError modelFileNotFound(std::string name);
    static QuorTtsError corruptedModel(std::string name, std::string underlying);
    static QuorTtsError tokenizerFailed(std::string message);
    static QuorTtsError invalidPromptAudio(std::string message);
    static QuorTtsError inputTooLong(std::string message);
    static QuorTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static QuorTtsError inferenceFailed(std::string stage, std::string underlying);
    static QuorTtsError notInitialized();

    // The first text payload: the message, file name or stage.
    const std::string& subject() const noexcept { return detail(); }
    // corruptedModel and inferenceFailed: the underlying error's text.
    const std::string& underlying() const noexcept { return underlying_; }
    // degenerateDuration: the two counts.
    std::int64_t featuresLength() const noexcept { return featuresLength_; }
    std::int64_t tokensCount() const noexcept { return tokensCount_; }
    const std::string& errorDescription() const noexcept { return description(); }

private:
    QuorTtsError(Kind kind, std::string description, std::string subject = {})
        : KindedError(kind, std::move(description), std::move(subject)) {}

    std::string underlying_;
    std::int64_t featuresLength_ = 0;
    std::int64_t tokensCount_ = 0;
};

}  // namespace sonwright

#pragma once
// The error of the Cadenzo family: its manager, model store, downloader and synthesizer
// report their failures with it. An immutable value; what() gives the user-readable
// description.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class CadenzoErrorKind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    phonemizationFailed,
    inputProcessingFailed,
    durationOverflow,
    predictionFailed,
    notInitialized,
};

class CadenzoError : public KindedError<CadenzoErrorKind> {
public:
    static CadenzoError downloadFailed(std::string message);
    static CadenzoError modelFileNotFound(std::string name);
    static CadenzoError corruptedModel(std::string name, std::string underlying);
    static CadenzoError phonemizationFailed(std::string message);
    static CadenzoError inputProcessingFailed(std::string message);
    static CadenzoError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static CadenzoError predictionFailed(std::string message);
    static CadenzoError notInitialized();

    // The message or file name.
    const std::string& subject() const noexcept { return detail(); }
    // corruptedModel: the loading error.
    const std::string& underlying() const noexcept { return underlying_; }
    // durationOverflow: the predicted frames and the largest bucket.
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t maxFrames() const noexcept { return maxFrames_; }

private:
    CadenzoError(Kind kind, std::string description, std::string subject = {})
        : KindedError(kind, std::move(description), std::move(subject)) {}

    std::string underlying_;
    std::int64_t frames_ = 0;
    std::int64_t maxFrames_ = 0;
};

}  // namespace sonwright

#pragma once
// The error of the multilingual neural G2P model. Immutable, safe to copy between threads.

#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class MultilingualG2PError : public Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    // "Failed to load multilingual G2P CoreML model: " + message.
    static MultilingualG2PError modelLoadFailed(std::string message);
    // "Multilingual G2P encoder prediction failed." / "… decoder prediction failed."; `cause`
    // (what the runtime reported) is kept apart from the description.
    static MultilingualG2PError encoderPredictionFailed(std::string cause = {});
    static MultilingualG2PError decoderPredictionFailed(std::string cause = {});

    Kind kind() const noexcept { return kind_; }
    // modelLoadFailed's message; the prediction cases' cause.
    const std::string& message() const noexcept { return message_; }

private:
    MultilingualG2PError(Kind kind, std::string message, std::string description)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace sonwright

#pragma once
// The error of the multilingual neural G2P model. Immutable, safe to copy between threads.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class MultilingualG2PErrorKind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

class MultilingualG2PError : public KindedError<MultilingualG2PErrorKind> {
public:

    // "Failed to load multilingual G2P CoreML model: " + message.
    static MultilingualG2PError modelLoadFailed(std::string message);
    // "Multilingual G2P encoder prediction failed." / "… decoder prediction failed."; `cause`
    // (what the runtime reported) is kept apart from the description.
    static MultilingualG2PError encoderPredictionFailed(std::string cause = {});
    static MultilingualG2PError decoderPredictionFailed(std::string cause = {});

    // modelLoadFailed's message; the prediction cases' cause.
    const std::string& message() const noexcept { return detail(); }

private:
    MultilingualG2PError(Kind kind, std::string message, std::string description)
        : KindedError(kind, std::move(description), std::move(message)) {}
};

}  // namespace sonwright

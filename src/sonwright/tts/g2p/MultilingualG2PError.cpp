/*
 * Builds each error case from a description and a separate detail text, both handed to the private
 * constructor, so that callers can read the runtime's report apart from the description.
 */
#include "sonwright/tts/g2p/MultilingualG2PError.hpp"

namespace sonwright {

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string message) {
    // This must come before the return, which moves `message` away; the concatenation only copies
    // from it.
    std::string description = "Failed to load multilingual G2P CoreML model: " + message;
    return MultilingualG2PError(Kind::modelLoadFailed, std::move(message), std::move(description));
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed(std::string cause) {
    return MultilingualG2PError(Kind::encoderPredictionFailed, std::move(cause), "Multilingual G2P encoder prediction failed.");
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed(std::string cause) {
    return MultilingualG2PError(Kind::decoderPredictionFailed, std::move(cause), "Multilingual G2P decoder prediction failed.");
}

}  // namespace sonwright

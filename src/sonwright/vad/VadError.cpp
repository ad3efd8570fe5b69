/*
 * Gives each error kind its fixed wording; the processing error also keeps the bare message, so it
 * can be read without the prefix.
 */
#include "sonwright/vad/VadError.hpp"

namespace sonwright {

VadError VadError::modelProcessingFailed(std::string message) {
    return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message, message);
}

VadError VadError::notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized"); }

VadError VadError::modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model"); }

}  // namespace sonwright

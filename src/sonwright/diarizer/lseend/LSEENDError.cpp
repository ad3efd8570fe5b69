#include "sonwright/diarizer/lseend/LSEENDError.hpp"

namespace sonwright {

LSEENDError::LSEENDError(Kind kind, std::string message) : KindedError(kind, message, message) {}

LSEENDError::LSEENDError(Kind kind, std::string description, std::string message)
    : KindedError(kind, std::move(description), std::move(message)) {}

LSEENDError LSEENDError::notInitialized() {
    // The case has no message of its own; what() says which case it is rather than nothing.
    return LSEENDError(Kind::notInitialized, "The operation couldn't be completed. (LSEENDError.notInitialized)", {});
}

LSEENDError LSEENDError::inputSizeMismatch(std::int64_t given, std::int64_t expected) {
    return invalidInputSize("Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected));
}

}  // namespace sonwright

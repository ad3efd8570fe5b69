/*
 * Each factory ties a kind to its fixed prefix, so a throw site supplies only the message; the
 * private constructor joins prefix and message for the description and also passes the bare
 * message on, which message() returns.
 */
#include "sonwright/asr/cohere/CohereAsrError.hpp"

namespace sonwright {

CohereAsrError CohereAsrError::modelNotFound(std::string message) {
    return {Kind::modelNotFound, "Model not found: ", std::move(message)};
}

CohereAsrError CohereAsrError::encodingFailed(std::string message) {
    return {Kind::encodingFailed, "Encoding failed: ", std::move(message)};
}

CohereAsrError CohereAsrError::decodingFailed(std::string message) {
    return {Kind::decodingFailed, "Decoding failed: ", std::move(message)};
}

CohereAsrError CohereAsrError::invalidInput(std::string message) {
    return {Kind::invalidInput, "Invalid input: ", std::move(message)};
}

CohereAsrError CohereAsrError::generationFailed(std::string message) {
    return {Kind::generationFailed, "Generation failed: ", std::move(message)};
}

}  // namespace sonwright

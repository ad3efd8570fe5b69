/*
 * Each factory composes the full description from its argument and then moves that argument into
 * the error, so message() keeps the bare text while the description carries the whole sentence.
 * The description has to be finished in its own statement first: inside the constructor call, the
 * string could already have been moved from.
 */
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"

namespace sonwright {

AsrModelsError AsrModelsError::modelNotFound(std::string modelName, std::filesystem::path location) {
    std::string description = "ASR model '" + modelName + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, std::move(modelName), std::move(location), std::move(description));
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    std::string description = "Failed to download ASR models: " + message;
    return AsrModelsError(Kind::downloadFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    std::string description = "Failed to load ASR models: " + message;
    return AsrModelsError(Kind::loadingFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    // The retry advice goes into the description alone; message() still returns just what the
    // caller passed.
    std::string description =
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {}, std::move(description));
}

}  // namespace sonwright

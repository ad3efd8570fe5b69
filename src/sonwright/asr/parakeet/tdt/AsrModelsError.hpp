#pragma once
// The error of model loading, shared by the package's model loaders.

#include <filesystem>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class AsrModelsErrorKind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

class AsrModelsError : public KindedError<AsrModelsErrorKind> {
public:
    static AsrModelsError modelNotFound(std::string modelName, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    // The message, or the model name of modelNotFound.
    const std::string& message() const noexcept { return detail(); }
    // The location of modelNotFound; empty otherwise.
    using KindedError::location;

private:
    AsrModelsError(Kind kind, std::string message, std::filesystem::path location, std::string description)
        : KindedError(kind, std::move(description), std::move(message), std::move(location)) {}
};

}  // namespace sonwright

#pragma once
// The error of model loading, shared by the package's model loaders.

#include <filesystem>
#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string modelName, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The message, or the model name of modelNotFound.
    const std::string& message() const noexcept { return message_; }
    // The location of modelNotFound; empty otherwise.
    const std::filesystem::path& location() const noexcept { return location_; }

private:
    AsrModelsError(Kind kind, std::string message, std::filesystem::path location, std::string description)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)), location_(std::move(location)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path location_;
};

}  // namespace sonwright

#pragma once
// The library's default model configuration and the default folder of downloaded models.
// Stateless; nothing here touches the disk.

#include <filesystem>
#include <optional>
#include <string_view>

#include "coreml/MLModelConfiguration.hpp"

namespace sonwright {

class MLModelConfigurationUtils {
public:
    // A new configuration with `computeUnits` and low-precision accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);

    // $XDG_DATA_HOME/Sonwright/Models, or below it the repository's folder name (which may
    // hold a slash: "parakeet-eou-streaming/160ms" gives two levels). Not created.
    static std::filesystem::path defaultModelsDirectory(std::optional<std::string_view> repoFolderName = std::nullopt);
};

}  // namespace sonwright

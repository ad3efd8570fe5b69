/*
 * Builds the default model configuration and composes the default models path, without creating
 * folders.
 */
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

#include "platform/UserFolders.hpp"

namespace sonwright {

coreml::MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<std::string_view> repoFolderName) {
    std::filesystem::path folder = platform::UserFolders::dataHome() / "Sonwright" / "Models";
    // The name must be relative: appending an absolute path with /= would replace the folder built
    // so far.
    if (repoFolderName) folder /= std::filesystem::path(*repoFolderName);
    return folder;
}

}  // namespace sonwright

#include "sonwright/asr/shared/FamilyModelLoader.hpp"

#include <string>
#include <system_error>

#include "platform/ScopeExit.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

std::shared_ptr<coreml::MLModel> FamilyModelLoader::loadModel(std::string_view family, std::string_view name,
                                                              const std::filesystem::path& folder,
                                                              const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const auto bundle = folder / (std::string(name) + ".mlmodelc");
    if (std::filesystem::exists(bundle, error)) return coreml::MLModel::load(bundle, configuration);
    const auto package = folder / (std::string(name) + ".mlpackage");
    if (!std::filesystem::exists(package, error)) {
        throw ASRError::processingFailed(std::string(family) + " model not found: " + std::string(name));
    }
    // The compiler gives the bundle a fresh folder of its own; the model maps what it needs
    // at load, so that folder goes as soon as the load is over, whether it succeeded or not.
    const auto compiled = coreml::MLModel::compileModel(package);
    const platform::ScopeExit removeCompiled([&] {
        std::error_code ignored;
        std::filesystem::remove_all(compiled.parent_path(), ignored);
    });
    return coreml::MLModel::load(compiled, configuration);
}

}  // namespace sonwright

/*
 * Loads one model by its base name and turns the null result of a failed lookup into an exception,
 * so callers need no null check of their own.
 */
#include "sonwright/asr/shared/FamilyModelLoader.hpp"

#include <string>

#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelSetLoader.hpp"

namespace sonwright {

std::shared_ptr<coreml::MLModel> FamilyModelLoader::loadModel(std::string_view family, std::string_view name,
                                                              const std::filesystem::path& folder,
                                                              const coreml::MLModelConfiguration& configuration) {
    auto model = ModelSetLoader::loadCompiledOrPackage(folder, name, configuration);
    // The message carries both family and name, which tells apart the several models one family
    // loads.
    if (!model) throw ASRError::processingFailed(std::string(family) + " model not found: " + std::string(name));
    return model;
}

}  // namespace sonwright

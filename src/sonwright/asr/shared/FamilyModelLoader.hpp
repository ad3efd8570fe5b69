#pragma once
// Loads one model of a recogniser family from the family's folder by its base name: the
// compiled bundle ("<name>.mlmodelc") when there is one, else the package ("<name>.mlpackage")
// compiled into a private temporary folder of its own, which is removed as soon as the model
// is loaded (the loaded model keeps what it needs; nothing is left behind for the next load).
// ModelSetLoader::loadCompiledOrPackage with the recognisers' error for a missing model.
//
//     auto encoder = FamilyModelLoader::loadModel("Canary", "EncoderInt8", folder, configuration);
//
// Stateless; any thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "coreml/MLModelConfiguration.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

struct FamilyModelLoader {
    FamilyModelLoader() = delete;

    // Throws ASRError.processingFailed("<family> model not found: <name>") when neither form
    // is in `folder`; the runtime's compile and load errors pass through unchanged.
    static std::shared_ptr<coreml::MLModel> loadModel(std::string_view family, std::string_view name,
                                                      const std::filesystem::path& folder,
                                                      const coreml::MLModelConfiguration& configuration);
};

}  // namespace sonwright
